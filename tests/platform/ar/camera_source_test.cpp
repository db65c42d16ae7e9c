// Tests of choosing a camera source from its text, the synthetic options, and the file-based sources.
#include "platform/ar/camera_source_factory.h"
#include "platform/ar/capture_sources.h"
#include "platform/ar/picture_sources.h"
#include "platform/ar/synthetic_options.h"
#include "platform/ar/synthetic_source.h"

#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using orbisto::testing::TempDir;

// Checks how a text turns into a camera source and how each kind of source opens, delivers frames
// and ends. The text tests need no camera: classification looks at the string alone, and making a
// source reports bad text at once, before any Open. The source tests write their files into a
// temporary folder of their own, call Open, then read with NextFrame until it comes back empty. An
// empty frame with an empty Error() is a normal end; text in Error() means a failure. Solid
// supplies one-colour pictures whose red value tells later which picture was read.
ar::Image Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    ar::Image image = ar::Image::Make(w, h, ar::PixelFormat::Rgb8);
    // Steps over three bytes per pixel, so it counts on a tightly packed Rgb8 buffer; a size that
    // is no multiple of three would let i + 2 run past the end.
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
    }
    return image;
}

TEST(SourceText, KindsByTheirText) {
    struct Case {
        const char* text;
        ar::SourceKind kind;
    };
    // None of these files is created, so the answer must come from the text alone. A /dev/video
    // name needs digits after it and is Invalid otherwise; it must not fall through to VideoFile,
    // which takes other non-empty text such as "clip".
    const Case cases[] = {
        {"/dev/video0", ar::SourceKind::Device},
        {"/dev/video12", ar::SourceKind::Device},
        {"/dev/video", ar::SourceKind::Invalid},
        {"/dev/videoX", ar::SourceKind::Invalid},
        {"/dev/video-1", ar::SourceKind::Invalid},
        {"libcamera", ar::SourceKind::Libcamera},
        {"libcamera:/base/soc/i2c0mux/i2c@1/imx219@10", ar::SourceKind::Libcamera},
        {"libcamera:", ar::SourceKind::Invalid},
        {"synthetic", ar::SourceKind::Synthetic},
        {"synthetic:", ar::SourceKind::Synthetic},
        {"synthetic:speed=3", ar::SourceKind::Synthetic},
        {"shots/f%04d.png", ar::SourceKind::PictureSequence},
        {"photo.JPG", ar::SourceKind::StillPicture},
        {"a/b/c.webp", ar::SourceKind::StillPicture},
        {"clip.mp4", ar::SourceKind::VideoFile},
        {"clip", ar::SourceKind::VideoFile},
        {"", ar::SourceKind::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(ar::ClassifySource(c.text), c.kind) << c.text;
}

TEST(SourceText, ErrorsSayWhatIsWrong) {
    TempDir dir;
    struct Case {
        // An owning string, because two rows are built from the temporary folder's path at run
        // time and a plain pointer to such a text would dangle.
        std::string text;
        std::string error;  // a part of the message
    };
    // Near neighbours must get different messages: size=640 is malformed while size=10x10 reads
    // well but lies outside the limits, and an absent file differs from a path that exists but is
    // a directory. In the overlapping script, B begins at 5 while A runs to 10.
    const Case cases[] = {
        {"", "no camera source"},
        {"/dev/videoA", "not a /dev/videoN"},
        {"libcamera:", "names no camera id"},
        {(dir / "absent.mp4").string(), "names no device, no existing file"},
        {dir.str(), "is a directory"},
        {"f%d%d.png", "exactly one %d"},
        {"f%s.png", "only %d"},
        {"f%123d.png", "too large"},
        {"synthetic:colour=red", "unknown option \"colour\""},
        {"synthetic:speed=fast", "speed \"fast\" is not a number"},
        {"synthetic:speed=500", "out of range"},
        {"synthetic:size=10x10", "outside"},
        {"synthetic:size=640", "WIDTHxHEIGHT"},
        {"synthetic:frames=0", "frames"},
        {"synthetic:speed=1,speed=2", "given twice"},
        {"synthetic:marker=a.png,marker1=b.png", "same marker"},
        {"synthetic:speed", "KEY=VALUE"},
        {"synthetic:speed=", "no value"},
        {"synthetic:speed=1,,noise=2", "empty option"},
        {"synthetic:script=Q:0-10", "not a marker name"},
        {"synthetic:script=A:10-5", "empty, negative"},
        {"synthetic:script=A:0-10/B:5-20", "before the previous one ends"},
        {"synthetic:script=A:0-10:wobbly", "unknown span flag"},
        {"synthetic:script=A0-10", "MARKER:FROM-TO"},
        {"synthetic:fps=0", "out of range"},
        {"synthetic:blur=nan", "not a number"},
    };
    for (const Case& c : cases) {
        // No Open here: option, pattern and path errors must already show when the source is made,
        // as an empty source together with a message.
        const ar::SourceChoice choice = ar::MakeCameraSource(c.text);
        EXPECT_FALSE(choice.source) << c.text;
        EXPECT_NE(choice.error.find(c.error), std::string::npos) << c.text << " -> " << choice.error;
    }
}

TEST(SyntheticOptions, ParsesEveryKey) {
    std::string error;
    // The numeric values all differ from each other, so a value stored under the wrong key shows
    // up. The key marker without a number is the first marker, and marker2 and marker3 follow it.
    const std::optional<ar::SyntheticOptions> o = ar::ParseSyntheticOptions(
        "marker=a.png,marker2=b.png,marker3=c.png,background=bg.jpg,size=1280x720,frames=50,speed=12.5,seed=9,blur=0.5,"
        "noise=3,light=0.2,occlusion=0.3,tilt=30,roll=5,scale=0.4,zoom=0.1,fov=70,fps=25,script=A:0-20:still/"
        "none:20-30/C:30-40:occluded",
        error);
    ASSERT_TRUE(o) << error;
    // Asserted rather than expected, because the next line indexes the third entry.
    ASSERT_EQ(o->markerFiles.size(), 3u);
    EXPECT_EQ(o->markerFiles[2], "c.png");
    EXPECT_EQ(o->backgroundFile, "bg.jpg");
    EXPECT_EQ(o->size, (ar::FrameSize{1280, 720}));
    EXPECT_EQ(o->frames, 50);
    EXPECT_DOUBLE_EQ(o->speed, 12.5);
    EXPECT_EQ(o->seed, 9u);
    EXPECT_DOUBLE_EQ(o->blur, 0.5);
    EXPECT_DOUBLE_EQ(o->noise, 3);
    EXPECT_DOUBLE_EQ(o->light, 0.2);
    EXPECT_DOUBLE_EQ(o->occlusion, 0.3);
    EXPECT_DOUBLE_EQ(o->tilt, 30);
    EXPECT_DOUBLE_EQ(o->roll, 5);
    EXPECT_DOUBLE_EQ(o->scale, 0.4);
    EXPECT_DOUBLE_EQ(o->zoom, 0.1);
    EXPECT_DOUBLE_EQ(o->fov, 70);
    EXPECT_DOUBLE_EQ(o->fps, 25);
    // The fields are marker, first frame, end, still and occluded. "A:0-20:still" becomes {0, 0,
    // 20, true, false}, and "none" becomes marker -1. The next span may begin at the very number
    // where the last one ended, so the end is not part of a span.
    const std::vector<ar::SyntheticSpan> expected = {
        {0, 0, 20, true, false}, {-1, 20, 30, false, false}, {2, 30, 40, false, true}};
    EXPECT_EQ(o->script, expected);
    EXPECT_EQ(ar::EffectiveFrameCount(*o), 50);  // frames beyond the script show no marker
}

TEST(SyntheticOptions, EmptyTextGivesDefaultsAndTheDefaultScriptCoversTheClip) {
    std::string error;
    const std::optional<ar::SyntheticOptions> o = ar::ParseSyntheticOptions("", error);
    ASSERT_TRUE(o);
    // Empty text is valid and must equal a default-constructed value, so the parser adds no
    // defaults of its own.
    EXPECT_EQ(*o, ar::SyntheticOptions{});
    EXPECT_EQ(ar::EffectiveFrameCount(*o), 300);
    const std::vector<ar::SyntheticSpan> script = ar::EffectiveScript(*o);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.front().begin, 0);
    EXPECT_EQ(script.back().end, 300);
    // Collected over the whole script, since the order of the spans does not matter here, only
    // that each situation occurs somewhere.
    bool occluded = false, none = false, second = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (i > 0) {
            // Together with the start at 0 and the end at 300, this proves that the spans cover
            // the clip without a gap or an overlap.
            EXPECT_EQ(script[i].begin, script[i - 1].end);
        }
        occluded |= script[i].occluded;
        none |= script[i].marker == -1;
        second |= script[i].marker == 1;
    }
    EXPECT_TRUE(occluded && none && second) << "the default clip must show occlusion, an empty view and a switch";
}

TEST(SyntheticOptions, ScriptAloneSetsTheLengthAndLetterCaseDoesNotMatter) {
    std::string error;
    // Lower-case letters name the same markers as capitals, and "-" is another way to write an
    // empty view, giving marker -1 just as "none" does.
    const std::optional<ar::SyntheticOptions> o =
        ar::ParseSyntheticOptions("script=a:0-120/-:120-150/b:150-300:move", error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(ar::EffectiveFrameCount(*o), 300);
    EXPECT_EQ(o->script[0].marker, 0);
    EXPECT_EQ(o->script[1].marker, -1);
    EXPECT_EQ(o->script[2].marker, 1);
}

TEST(SyntheticOptions, HelpDocumentsEveryKey) {
    const std::string help = ar::CameraSourceHelp();
    // Most keys are looked up with their "=", so a word used in passing does not count as
    // documentation. The list is kept by hand: a new key is only checked once it is added here.
    for (const char* key : {"marker=", "marker2", "background=", "size=",      "frames=",    "speed=", "seed=",
                            "blur=",   "noise=",  "light=",      "occlusion=", "tilt=",      "roll=",  "scale=",
                            "zoom=",   "fov=",    "fps=",        "script=",    "/dev/video", "%04d"}) {
        EXPECT_NE(help.find(key), std::string::npos) << key;
    }
}

TEST(SourceFactory, MakesEachKindOfSource) {
    TempDir dir;
    ASSERT_TRUE(ar::SaveImage(Solid(32, 24, 10, 20, 30), dir / "still.png"));
    // One byte is enough: making a video source asks only that the file exists, and decoding waits
    // for Open.
    orbisto::testing::WriteFile(dir / "clip.mp4", "x");
    struct Case {
        std::string text;
        std::string description;
    };
    // The device and the numbered pictures do not exist either, yet their sources are made;
    // whether they can deliver anything is found out by Open.
    const Case cases[] = {
        {"/dev/video7", "camera device /dev/video7"},
        {"synthetic:size=64x48,frames=3", "synthetic sequence 64x48, 3 frames"},
        {(dir / "f%03d.png").string(), "picture sequence"},
        {(dir / "still.png").string(), "picture"},
        {(dir / "clip.mp4").string(), "video file"},
    };
    for (const Case& c : cases) {
        const ar::SourceChoice choice = ar::MakeCameraSource(c.text);
        ASSERT_TRUE(choice.source) << c.text << ": " << choice.error;
        EXPECT_NE(choice.source->Describe().find(c.description), std::string::npos) << choice.source->Describe();
    }
}

TEST(StillPictureSource, RepeatsThePictureAsOftenAsAsked) {
    TempDir dir;
    ASSERT_TRUE(ar::SaveImage(Solid(32, 24, 200, 10, 10), dir / "still.png"));
    ar::SourceSettings settings;
    // A still picture has no length of its own, so this setting decides after how many frames the
    // source ends.
    settings.stillFrames = 3;
    ar::SourceChoice choice = ar::MakeCameraSource((dir / "still.png").string(), settings);
    ASSERT_TRUE(choice.source);
    std::string error;
    ASSERT_TRUE(choice.source->Open(error)) << error;
    EXPECT_EQ(choice.source->Size(), (ar::FrameSize{32, 24}));
    for (int i = 0; i < 3; ++i) {
        const std::optional<ar::CameraFrame> frame = choice.source->NextFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->index, i);
        // PNG is lossless, so the red value comes back exactly.
        EXPECT_EQ(frame->image.pixels[0], 200);
        // No ground truth comes with a picture read from a file.
        EXPECT_FALSE(frame->truth);
    }
    // The fourth read is empty while Error() stays empty, which is how a caller tells the end from
    // a failure.
    EXPECT_FALSE(choice.source->NextFrame());
    EXPECT_TRUE(choice.source->Error().empty());
    EXPECT_FALSE(choice.source->IsDevice());
    EXPECT_FALSE(choice.source->RequestFocusOnce());
}

TEST(StillPictureSource, UnreadablePictureFailsToOpen) {
    TempDir dir;
    orbisto::testing::MakeGarbageFile(dir / "bad.jpg", 200);
    // Constructing the source does not fail on a bad file; the failure belongs to Open, whose
    // message must name the file.
    ar::StillPictureSource source(dir / "bad.jpg");
    std::string error;
    EXPECT_FALSE(source.Open(error));
    EXPECT_NE(error.find("bad.jpg"), std::string::npos);
    // Reading after a failed Open must be harmless and give no frame.
    EXPECT_FALSE(source.NextFrame());
}

TEST(PictureSequence, PatternExpansion) {
    // Expansion pads as printf does: width 4 with a leading zero turns 7 into 0007.
    EXPECT_EQ(ar::PictureSequenceSource::Expand("f%04d.png", 7), "f0007.png");
    EXPECT_EQ(ar::PictureSequenceSource::Expand("f%d.png", 123), "f123.png");
    // "%%" stands for one percent sign, and a width without a leading zero pads with spaces, so 5
    // becomes two spaces and a 5.
    EXPECT_EQ(ar::PictureSequenceSource::Expand("100%%/f%3d.png", 5), "100%/f  5.png");
    // The escaped "%%" does not count as a number field, which leaves exactly one; a pattern with
    // none, or with a lone "%" at its end, is refused.
    EXPECT_TRUE(ar::PictureSequenceSource::ValidPattern("a%%b%02d.png"));
    EXPECT_FALSE(ar::PictureSequenceSource::ValidPattern("plain.png"));
    EXPECT_FALSE(ar::PictureSequenceSource::ValidPattern("trailing%"));
}

TEST(PictureSequence, StartsAtOneWhenThereIsNoZeroAndEndsAtTheFirstGap) {
    TempDir dir;
    // There is no picture 0, and 4 is the gap. Each red value is ten times the number, so reaching
    // picture 5 would show as a 50 in the list.
    for (int i : {1, 2, 3, 5})
        ASSERT_TRUE(ar::SaveImage(Solid(16, 16, static_cast<std::uint8_t>(i * 10), 0, 0),
                                  dir / (std::string("f") + std::to_string(i) + ".png")));
    ar::PictureSequenceSource source((dir / "f%d.png").string());
    std::string error;
    ASSERT_TRUE(source.Open(error)) << error;
    // The count is known right after Open, before any frame has been read.
    EXPECT_EQ(source.FrameCount(), 3);
    std::vector<int> reds;
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) reds.push_back(frame->image.pixels[0]);
    EXPECT_EQ(reds, (std::vector<int>{10, 20, 30}));
    // A gap in the numbers is an ordinary end, not an error.
    EXPECT_TRUE(source.Error().empty());
}

TEST(PictureSequence, PictureOfAnotherSizeStopsWithAnError) {
    TempDir dir;
    ASSERT_TRUE(ar::SaveImage(Solid(16, 16, 1, 2, 3), dir / "f0.png"));
    ASSERT_TRUE(ar::SaveImage(Solid(20, 16, 1, 2, 3), dir / "f1.png"));
    ar::PictureSequenceSource source((dir / "f%d.png").string());
    std::string error;
    // Open succeeds although the second picture is 20 wide instead of 16; the sizes are compared
    // only when that picture is read.
    ASSERT_TRUE(source.Open(error));
    EXPECT_TRUE(source.NextFrame());
    EXPECT_FALSE(source.NextFrame());
    EXPECT_NE(source.Error().find("differs in size"), std::string::npos) << source.Error();
}

TEST(PictureSequence, NoFirstPictureFailsToOpen) {
    TempDir dir;
    ar::PictureSequenceSource source((dir / "f%d.png").string());
    std::string error;
    EXPECT_FALSE(source.Open(error));
    // Numbering may begin at 0 or 1, so the message must name both files that were looked for.
    EXPECT_NE(error.find("f0.png"), std::string::npos) << error;
    EXPECT_NE(error.find("f1.png"), std::string::npos) << error;
}

TEST(VideoFileSource, DeliversEveryFrameInRgbOrder) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(orbisto::testing::MakeTestVideo(dir / "clip.mp4", 64, 48, 1.0, 8,
                                                orbisto::testing::VideoPattern::ColourRuns, &error))
        << error;
    ar::VideoFileSource source(dir / "clip.mp4");
    ASSERT_TRUE(source.Open(error)) << error;
    EXPECT_EQ(source.Size(), (ar::FrameSize{64, 48}));
    EXPECT_NEAR(source.FrameRate(), 8.0, 0.01);
    // Must be given the same length and rate as MakeTestVideo above, or the expected colours and
    // the final count no longer belong to this clip.
    const int count = orbisto::testing::TestVideoFrameCount(1.0, 8);
    int frames = 0;
    // The loop also ends on a decoding failure, so the count and the empty Error() afterwards are
    // both needed to prove that the clip was read whole.
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
        const orbisto::testing::Rgb want = orbisto::testing::TestVideoColourOfFrame(frames, count);
        // The middle pixel of a 64x48 frame: row 24, column 32, three bytes per pixel, so byte 96
        // of the row.
        const std::uint8_t* centre = frame->image.Row(24) + 32 * 3;
        // Video coding is lossy, hence a tolerance instead of an exact match. The channels are
        // compared one by one in R, G, B order.
        EXPECT_NEAR(centre[0], want.r, 24) << "frame " << frames;
        EXPECT_NEAR(centre[1], want.g, 24) << "frame " << frames;
        EXPECT_NEAR(centre[2], want.b, 24) << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, count);
    EXPECT_TRUE(source.Error().empty()) << source.Error();
}

TEST(VideoFileSource, LoopsWhenAsked) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(orbisto::testing::MakeTestVideo(dir / "clip.mp4", 32, 32, 0.5, 8,
                                                orbisto::testing::VideoPattern::ColourRuns, &error))
        << error;
    ar::VideoFileSource source(dir / "clip.mp4", true);
    ASSERT_TRUE(source.Open(error)) << error;
    const int count = orbisto::testing::TestVideoFrameCount(0.5, 8);
    // Passes the end of the clip twice: read count + 1 is the first of the second round, and the
    // last read is the first of the third.
    for (int i = 0; i < count * 2 + 1; ++i) ASSERT_TRUE(source.NextFrame()) << "frame " << i;
    // An endless source has no frame count to report.
    EXPECT_FALSE(source.FrameCount());
}

TEST(VideoFileSource, FilesThatAreNoVideoFailToOpen) {
    TempDir dir;
    orbisto::testing::MakeGarbageFile(dir / "noise.mp4", 4000);
    orbisto::testing::MakeHtmlErrorPage(dir / "page.mp4");
    // The .mp4 ending alone is not enough: random bytes, a web page saved under that name and a
    // file that was never created must all fail in Open, with the name in the message.
    for (const char* name : {"noise.mp4", "page.mp4", "missing.mp4"}) {
        ar::VideoFileSource source(dir / name);
        std::string error;
        EXPECT_FALSE(source.Open(error)) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_FALSE(source.NextFrame());
    }
}

TEST(DeviceSource, MissingDeviceFailsToOpenAndFocusIsANoOp) {
    ar::DeviceSource source("/dev/video97");
    std::string error;
    EXPECT_FALSE(source.Open(error));
    EXPECT_NE(error.find("/dev/video97"), std::string::npos) << error;
    // Being a device is a property of the kind of source and holds even though opening failed.
    EXPECT_TRUE(source.IsDevice());
    EXPECT_FALSE(source.RequestFocusOnce());
    EXPECT_FALSE(source.NextFrame());
    // The constructor takes any path; one outside the /dev/videoN form is refused by Open.
    ar::DeviceSource notADevice("/tmp/video0");
    EXPECT_FALSE(notADevice.Open(error));
}

TEST(DefaultCamera, TriesDeviceNodesInNumberOrderAndSaysWhyEachWasPassedOver) {
    orbisto::testing::TempDir dev;
    // Created out of order on purpose. Sorting as text would put video10 before video2, so the
    // order must follow the numbers. Names with no digits, with letters after the prefix or with
    // five digits are not candidates.
    for (const char* name : {"video10", "video2", "video0", "video", "videoX", "video1a", "vbi0", "video12345"}) {
        // The temporary stream creates an empty file and closes it at the end of the statement.
        std::ofstream(dev / name) << "";
    }
    std::filesystem::create_directory(dev / "video3");  // listed like a node; opening it fails like one
    const std::vector<std::string> candidates = ar::CameraDeviceCandidates(dev.path());
    const std::vector<std::string> expected = {(dev / "video0").string(), (dev / "video2").string(),
                                               (dev / "video3").string(), (dev / "video10").string()};
    EXPECT_EQ(candidates, expected);
    // With libcamera off, the search sees only this folder. Plain files and a directory cannot be
    // opened as video devices, so every candidate is passed over.
    const ar::DefaultCamera camera = ar::OpenDefaultCamera({}, {.libcamera = false, .deviceDir = dev.path()});
    EXPECT_EQ(camera.source, nullptr);
    ASSERT_EQ(camera.passedOver.size(), 4u);
    // The reasons must come in the order in which the candidates were tried, one for each.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(camera.passedOver[i].find(expected[i]), std::string::npos) << camera.passedOver[i];
}

TEST(DefaultCamera, NoDeviceFolderMeansNoCamera) {
    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(ar::CameraDeviceCandidates("/nonexistent-device-folder").empty());
    const ar::DefaultCamera camera =
        ar::OpenDefaultCamera({}, {.libcamera = false, .deviceDir = "/nonexistent-device-folder"});
    EXPECT_EQ(camera.source, nullptr);
    // Nothing was tried, so there is nothing to explain.
    EXPECT_TRUE(camera.passedOver.empty());
}

TEST(SyntheticSource, FocusIsANoOpAndItIsNoDevice) {
    // Built directly instead of parsed from text; no marker file is named, and Open must succeed
    // all the same.
    ar::SyntheticOptions options;
    options.size = {64, 48};
    options.frames = 2;
    ar::SyntheticSource source(options);
    std::string error;
    ASSERT_TRUE(source.Open(error)) << error;
    EXPECT_FALSE(source.IsDevice());
    EXPECT_FALSE(source.RequestFocusOnce());
}

}  // namespace
