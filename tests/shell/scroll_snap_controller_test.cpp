// The first-launch panel and its persistent "ScrollSnap" setting, across launches.
#include "shell/scroll_snap_controller.h"

#include "platform/runtime/scene.h"
#include "platform/storage/settings.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace orbisto::shell::testing {
namespace {

using orbisto::testing::TempDir;
using orbisto::testing::WriteFile;

// Plays app launches by creating the panel anew in the same scene, with the settings file as the
// only thing carried from one launch to the next. Launch() builds the panel and lets the
// controller act on activation, and StoredValue() then reads what reached the disk. The tests
// cover a missing, valid, corrupt and unwritable file, and no settings at all.
class ScrollSnapControllerTest : public orbisto::testing::SceneFixture {
protected:
    // One launch: fresh settings read from the file, the panel created active as the scene loads it.
    rt::GameObject& Launch(std::shared_ptr<storage::Settings> settings) {
        // The object stays inactive until the settings are assigned, so the controller already has
        // them when activation starts it. The returned panel may be inactive again, since the
        // controller can hide it during SetActive(true).
        rt::GameObject& panel = scene.CreateObject("ScrollSnap");
        panel.SetActive(false);
        panel.AddComponent<ScrollSnapController>().settings = std::move(settings);
        panel.SetActive(true);
        return panel;
    }
    rt::GameObject& Launch() { return Launch(std::make_shared<storage::Settings>(settingsFile)); }

    // Opens the file anew instead of asking the controller's settings, so a value that was only
    // changed in memory is not counted as stored. -1 stands for a missing key.
    int64_t StoredValue() const { return storage::Settings(settingsFile).GetInt("ScrollSnap", -1); }

    TempDir data;
    std::filesystem::path settingsFile = data / "settings" / "settings.json";
};

TEST_F(ScrollSnapControllerTest, TheFirstLaunchShowsThePanelAndRemembersIt) {
    rt::GameObject& panel = Launch();
    EXPECT_TRUE(panel.activeSelf());
    EXPECT_EQ(StoredValue(), 1) << "stored at once, however the user leaves the panel";
    Step(3);
    EXPECT_TRUE(panel.activeSelf());
}

TEST_F(ScrollSnapControllerTest, TheSecondLaunchHidesThePanelAtOnce) {
    rt::GameObject& first = Launch();
    // The first panel is gone before the second launch, so only the file can tell the controller
    // that the panel was shown before.
    scene.Destroy(first);
    Step();

    rt::GameObject& second = Launch();
    EXPECT_FALSE(second.activeSelf()) << "hidden at creation, before any frame";
    Step(3);
    EXPECT_FALSE(second.activeSelf());
    EXPECT_EQ(StoredValue(), 1);
}

TEST_F(ScrollSnapControllerTest, TheBackKeyHidesThePanelAndTheAppKeepsRunning) {
    rt::GameObject& panel = Launch();
    Step();
    scene.input().PressKey("escape");
    Step();
    EXPECT_FALSE(panel.activeSelf());
    EXPECT_FALSE(scene.quitRequested());
    // The release gets a frame of its own, to show that letting go of the key does not bring the
    // panel back.
    scene.input().ReleaseKey("escape");
    Step();
    EXPECT_FALSE(panel.activeSelf());
}

TEST_F(ScrollSnapControllerTest, AnyValueOtherThanOneCountsAsAFirstLaunch) {
    for (int64_t value : {0, 2, -1}) {
        // Each launch leaves 1 in the file, so every round has to store its own value first;
        // otherwise the second round would find 1 and hide the panel.
        storage::Settings(settingsFile).SetInt("ScrollSnap", value);
        rt::GameObject& panel = Launch();
        EXPECT_TRUE(panel.activeSelf()) << value;
        EXPECT_EQ(StoredValue(), 1) << value;
        scene.Destroy(panel);
        Step();
    }
}

TEST_F(ScrollSnapControllerTest, ACorruptSettingsFileIsLoggedAndThePanelShows) {
    WriteFile(settingsFile, "{ not json");
    rt::GameObject& panel = Launch();
    EXPECT_TRUE(panel.activeSelf());
    EXPECT_FALSE(log->lines().empty());
    EXPECT_EQ(log->lines().front().level, rt::LogLevel::Error);
    EXPECT_EQ(StoredValue(), 1) << "the next write replaces the corrupt file";
}

TEST_F(ScrollSnapControllerTest, SettingsThatCannotBeWrittenAreLoggedAndThePanelStillShows) {
    // An ordinary file in place of the directory makes the path unusable whatever rights the test
    // runs with, which removing write permission would not do for root.
    WriteFile(data / "blocked", "a file where the settings directory should be");
    rt::GameObject& panel = Launch(std::make_shared<storage::Settings>(data / "blocked" / "settings.json"));
    EXPECT_TRUE(panel.activeSelf());
    ASSERT_FALSE(log->lines().empty());
    EXPECT_EQ(log->lines().back().level, rt::LogLevel::Error);
    Step();
    EXPECT_TRUE(panel.activeSelf());
}

TEST_F(ScrollSnapControllerTest, WithoutSettingsThePanelShowsAndTheGapIsLogged) {
    rt::GameObject& panel = Launch(nullptr);
    EXPECT_TRUE(panel.activeSelf());
    EXPECT_TRUE(log->ContainsSubstring("ScrollSnapController: no settings are set"));
}

}  // namespace
}  // namespace orbisto::shell::testing
