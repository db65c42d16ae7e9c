// The scene and its frame loop: objects, destruction at the end of the frame, routines, time, input.
#pragma once

#include "platform/runtime/clock.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/input.h"
#include "platform/runtime/main_thread_queue.h"
#include "platform/runtime/resources.h"
#include "platform/runtime/routine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {

class FrameTimings;

// Frame loop order (Tick):
//   1. time, input and screen; tasks posted to the main-thread queue
//   2. Start of components that have not started
//   3. Update
//   4. stage hooks for AR processing (camera frame, tracking, recognition results, found/lost/tracking)
//   5. LateUpdate
//   6. routines whose wait is over
//   7. stage hooks for rendering
//   8. end-of-frame destruction (Destroy calls of this frame and delayed destroys that are due)
// Main thread only. The scene owns every object; destroying the scene destroys them all, routines first.
class Scene {
public:
    enum class Stage { AfterUpdate, Render };

    explicit Scene(Clock& clock, std::string name = "Main");
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const std::string& name() const { return name_; }

    // Objects.
    GameObject& CreateObject(std::string name, GameObject* parent = nullptr);
    // Builds the template's tree under `parent` (a root when null), keeping the template's local placement.
    GameObject& Instantiate(const Template& tmpl, GameObject* parent = nullptr);
    // Destroys the object, its children and components at the end of this frame, or `delaySeconds` later.
    void Destroy(GameObject& object, double delaySeconds = 0.0);
    // The first active object with this name (depth-first over the roots).
    GameObject* Find(std::string_view name) const;
    // Every component of type T on an active object.
    template <class T>
    std::vector<T*> FindObjectsOfType() const {
        std::vector<T*> out;
        for (const auto& root : roots_) {
            root->CollectComponentsInChildren(out, false);
        }
        return out;
    }
    const std::vector<std::shared_ptr<GameObject>>& roots() const { return roots_; }

    // Frame loop.
    void Tick();
    void AddStageHook(Stage stage, std::function<void()> hook);
    // Measures each Tick into `timings` ("frame": the whole Tick; "logic": steps 1-3, 5-6 and 8; "ar_hooks": 4;
    // "render_hooks": 7) and commits a frame there at the end of the Tick, so hooks may add stages of their
    // own. Null (the default) measures nothing. Not from inside Tick; `timings` must outlive its attachment.
    void SetFrameTimings(FrameTimings* timings);

    // Time of the current frame (seconds since the scene started, scaled) and the last frame's duration.
    double time() const { return time_; }
    float deltaTime() const { return deltaTime_; }
    float timeScale() const { return timeScale_; }
    void SetTimeScale(float scale) { timeScale_ = scale; }
    long frameCount() const { return frameCount_; }

    Input& input() { return input_; }
    Screen& screen() { return screen_; }
    Resources& resources() { return resources_; }
    const MainThreadQueuePtr& mainThread() const { return mainThread_; }

    // The application asks to end; the owner of the loop stops after the current frame.
    void RequestQuit() { quitRequested_ = true; }
    bool quitRequested() const { return quitRequested_; }

    // Routine bookkeeping (used by Component and the awaitables).
    RoutineEntry* StartRoutine(Component& owner, Routine routine, RoutineEntry* parent = nullptr);
    RoutineEntry* StartNested(RoutineEntry& parent, Routine routine);
    void KillRoutines(const Component& owner) { KillRoutinesOf(&owner); }
    size_t routineCount() const;

private:
    friend class GameObject;
    void RegisterComponent(const std::shared_ptr<Component>& component);
    void AddRoot(const std::shared_ptr<GameObject>& object);
    std::shared_ptr<GameObject> TakeRoot(GameObject& object);
    void DestroyNow(GameObject& object);
    void KillRoutinesOf(const Component* owner);  // compares addresses only; the owner may be gone
    void RunRoutines();
    void Resume(RoutineEntry& entry);
    void Finish(RoutineEntry& entry);
    template <class F>
    void ForEachComponent(F&& f);

    Clock& clock_;
    std::string name_;
    MainThreadQueuePtr mainThread_ = std::make_shared<MainThreadQueue>();
    Resources resources_{mainThread_};
    Input input_;
    Screen screen_;
    std::vector<std::shared_ptr<GameObject>> roots_;
    std::vector<std::weak_ptr<Component>> components_;  // creation order
    struct PendingDestroy {
        std::weak_ptr<GameObject> object;
        double dueTime;
    };
    std::vector<PendingDestroy> pendingDestroys_;
    std::vector<std::shared_ptr<RoutineEntry>> routines_;
    std::vector<std::function<void()>> afterUpdateHooks_, renderHooks_;
    double startClock_ = 0.0, lastClock_ = 0.0, time_ = 0.0;
    float deltaTime_ = 0.0f, timeScale_ = 1.0f;
    long frameCount_ = 0;
    bool quitRequested_ = false;
    FrameTimings* timings_ = nullptr;
    std::size_t frameStage_ = 0, logicStage_ = 0, arStage_ = 0, renderStage_ = 0;
};

// One running routine. Owned by the scene; ends with its owner component.
struct RoutineEntry {
    std::weak_ptr<Component> owner;
    const Component* ownerId = nullptr;
    Routine::Handle handle;
    RoutineEntry* waitingParent = nullptr;  // resumed as soon as this routine ends
    RoutineEntry* child = nullptr;          // the nested routine this one waits on
    bool running = false;
    bool killed = false;
    bool done = false;
};

}  // namespace orbisto::rt
