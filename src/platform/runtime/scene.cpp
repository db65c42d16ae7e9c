// The frame loop, end-of-frame destruction and routine scheduling.
#include "platform/runtime/scene.h"

#include "platform/runtime/frame_timings.h"
#include "platform/runtime/log.h"

#include <algorithm>
#include <cassert>

namespace orbisto::rt {

// Advances a scene frame by frame and puts off structural changes so that callbacks can request
// them in the middle of a walk. Destroy only queues a weak reference with a due time; the end of
// Tick hands due entries to DestroyNow, which kills routines, runs the teardown callbacks and
// detaches the tree. Routines share one list: StartRoutine runs the first step at once,
// RunRoutines polls waiting ones, and Finish passes control from a nested routine back to its
// parent. Components are reached through weak references in creation order.
Scene::Scene(Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {
    startClock_ = lastClock_ = clock_.Now();
}

Scene::~Scene() {
    // Routines first: their frames may hold requests and handles into objects that are about to go.
    for (auto& entry : routines_) {
        if (!entry->done && entry->handle) {
            entry->handle.destroy();
            entry->handle = {};
        }
        entry->done = true;
    }
    routines_.clear();
    // DestroyNow detaches each root, which can take it out of roots_, so the loop walks a copy.
    const auto roots = roots_;
    for (const auto& root : roots) {
        DestroyNow(*root);
    }
    roots_.clear();
}

GameObject& Scene::CreateObject(std::string name, GameObject* parent) {
    auto object = std::make_shared<GameObject>(*this, std::move(name));
    if (parent != nullptr) {
        object->parent_ = parent;
        parent->children_.push_back(object);
    } else {
        AddRoot(object);
    }
    object->cachedActive_ = object->activeInHierarchy();
    return *object;
}

GameObject& Scene::Instantiate(const Template& tmpl, GameObject* parent) {
    // The tree is built detached, so no Awake runs before it is complete and in place.
    auto root = std::make_shared<GameObject>(*this, tmpl.name);
    if (tmpl.build) {
        tmpl.build(*root);
    }
    if (parent != nullptr) {
        root->parent_ = parent;
        parent->children_.push_back(root);
    } else {
        AddRoot(root);
    }
    root->RefreshActivation();
    return *root;
}

void Scene::AddRoot(const std::shared_ptr<GameObject>& object) {
    object->inScene_ = true;
    roots_.push_back(object);
}

std::shared_ptr<GameObject> Scene::TakeRoot(GameObject& object) {
    auto it = std::find_if(roots_.begin(), roots_.end(), [&](const auto& r) { return r.get() == &object; });
    if (it == roots_.end()) {
        return nullptr;
    }
    // Copied before the erase, because roots_ may hold the last owning reference and the caller
    // still needs the object.
    auto taken = *it;
    roots_.erase(it);
    return taken;
}

void Scene::Destroy(GameObject& object, double delaySeconds) {
    if (object.destroyed_) {
        return;
    }
    // The due time is in scaled scene time: at time 10 a delay of 2.5 gives 12.5, and with a time
    // scale of 0 it is never reached. Repeated requests for one object are all queued; those left
    // over once it is destroyed are dropped in Tick.
    pendingDestroys_.push_back({object.weak_from_this(), time_ + std::max(0.0, delaySeconds)});
}

namespace {

// Collects components parent first and kills their routines before any teardown callback runs. The
// strong references in `destroyed` keep the components alive through both callback passes of
// DestroyNow.
void DestroyTree(Scene& scene, GameObject& object, std::vector<std::shared_ptr<Component>>& destroyed) {
    const auto components = object.components();
    for (const auto& c : components) {
        scene.KillRoutines(*c);
        destroyed.push_back(c);
    }
    const auto children = object.children();
    for (const auto& child : children) {
        DestroyTree(scene, *child, destroyed);
    }
}

}  // namespace

void Scene::DestroyNow(GameObject& object) {
    if (object.destroyed_) {
        return;
    }
    // Detaching at the end may release the last other owner, so this reference keeps the object
    // valid until the function returns.
    auto keepAlive = object.shared_from_this();
    std::vector<std::shared_ptr<Component>> components;
    DestroyTree(*this, object, components);
    // The whole tree gets OnDisable before any OnDestroy runs. The flag is cleared before the
    // call, so a nested teardown cannot deliver it twice.
    for (const auto& c : components) {
        if (c->enabledCalled_) {
            c->enabledCalled_ = false;
            c->OnDisable();
        }
    }
    // A component that never awoke gets no OnDestroy but is still marked destroyed. Routines are
    // killed a second time because the callbacks may have started new ones.
    for (const auto& c : components) {
        if (c->awoken_ && !c->destroyed_) {
            c->destroyed_ = true;
            c->OnDestroy();
        }
        c->destroyed_ = true;
        KillRoutines(*c);
    }
    // Objects are marked only after the callbacks. A Destroy call made on them from a callback is
    // therefore still queued, and Tick discards it later.
    std::vector<GameObject*> stack{&object};
    while (!stack.empty()) {
        GameObject* o = stack.back();
        stack.pop_back();
        o->destroyed_ = true;
        o->cachedActive_ = false;
        for (const auto& child : o->children_) {
            stack.push_back(child.get());
        }
    }
    object.DetachFromParent();
}

GameObject* Scene::Find(std::string_view name) const {
    for (const auto& root : roots_) {
        if (auto* found = root->FindInChildren(name, false)) {
            return found;
        }
    }
    return nullptr;
}

void Scene::RegisterComponent(const std::shared_ptr<Component>& component) {
    components_.push_back(component);
}

void Scene::AddStageHook(Stage stage, std::function<void()> hook) {
    (stage == Stage::AfterUpdate ? afterUpdateHooks_ : renderHooks_).push_back(std::move(hook));
}

void Scene::SetFrameTimings(FrameTimings* timings) {
    timings_ = timings;
    if (timings_ != nullptr) {
        frameStage_ = timings_->Stage("frame");
        logicStage_ = timings_->Stage("logic");
        arStage_ = timings_->Stage("ar_hooks");
        renderStage_ = timings_->Stage("render_hooks");
    }
}

template <class F>
void Scene::ForEachComponent(F&& f) {
    // A callback may register components and so reallocate components_. Walking a copy keeps the
    // iteration valid, and newcomers are first seen by the next walk. Activity is tested at each
    // component's turn, so one disabled by an earlier callback is skipped.
    const auto snapshot = components_;
    for (const auto& weak : snapshot) {
        auto c = weak.lock();
        if (c && c->isActiveAndEnabled()) {
            f(*c);
        }
    }
}

void Scene::Tick() {
    StageLaps laps(timings_);
    const double now = clock_.Now();
    // The scale in force now applies to the whole interval since the last Tick: 0.02 s at scale
    // 0.5 advances time by 0.01 s.
    deltaTime_ = static_cast<float>((now - lastClock_) * timeScale_);
    time_ += (now - lastClock_) * timeScale_;
    lastClock_ = now;
    ++frameCount_;

    screen_.BeginFrame();
    input_.BeginFrame();
    mainThread_->Drain();

    ForEachComponent([](Component& c) {
        if (!c.started_) {
            c.started_ = true;
            c.Start();
        }
    });
    // Components created during the Start walk were not in its snapshot, so they are started here
    // and can still update this frame. Activity is checked again because Start may have disabled
    // the component.
    ForEachComponent([](Component& c) {
        if (!c.started_) {
            c.started_ = true;
            c.Start();
        }
        if (c.isActiveAndEnabled()) {
            c.Update();
        }
    });
    laps.Lap(logicStage_);
    for (const auto& hook : afterUpdateHooks_) {
        hook();
    }
    laps.Lap(arStage_);
    ForEachComponent([](Component& c) {
        // A component created during Update has not started yet, so its LateUpdate waits until a
        // frame in which Start has run.
        if (c.started_) {
            c.LateUpdate();
        }
    });
    RunRoutines();
    laps.Lap(logicStage_);
    for (const auto& hook : renderHooks_) {
        hook();
    }
    laps.Lap(renderStage_);

    // End of frame: destruction requested this frame, or delayed destruction that is due. Destroying may
    // request more (OnDestroy); those that are due go in the same pass.
    for (int pass = 0; pass < 8; ++pass) {
        std::vector<std::shared_ptr<GameObject>> due;
        std::vector<PendingDestroy> later;
        for (auto& p : pendingDestroys_) {
            auto o = p.object.lock();
            if (!o || o->destroyed_) {
                continue;
            }
            // The tolerance absorbs rounding in the accumulated time: ten steps of 0.1 sum to
            // 0.9999999999999999, which still meets a due time of 1.0.
            if (p.dueTime <= time_ + 1e-9) {
                due.push_back(o);
            } else {
                later.push_back(p);
            }
        }
        // Stored before DestroyNow runs, so requests made by its callbacks are added to this list
        // and not overwritten by it.
        pendingDestroys_ = std::move(later);
        if (due.empty()) {
            break;
        }
        for (const auto& o : due) {
            DestroyNow(*o);
        }
    }
    std::erase_if(components_, [](const std::weak_ptr<Component>& w) { return w.expired(); });
    if (timings_ != nullptr) {
        laps.Lap(logicStage_);
        laps.Total(frameStage_);
        timings_->EndFrame();
    }
}

RoutineEntry* Scene::StartRoutine(Component& owner, Routine routine, RoutineEntry* parent) {
    auto entry = std::make_shared<RoutineEntry>();
    entry->owner = owner.weak_from_this();
    entry->ownerId = &owner;
    entry->handle = routine.Release();
    entry->waitingParent = parent;
    entry->handle.promise().scene = this;
    entry->handle.promise().entry = entry.get();
    // Listed before the first step runs, so a kill issued inside that step finds the entry. Shared
    // ownership keeps the address stored in the promise stable when the vector grows.
    routines_.push_back(entry);
    Resume(*entry);
    return entry.get();
}

// Null means there is nothing to wait for: the owner is gone, the parent was killed, or the child
// ended in its first step. `parent.child` is set only after that step, so Finish does not resume
// the parent for a child that ended at once.
RoutineEntry* Scene::StartNested(RoutineEntry& parent, Routine routine) {
    auto owner = parent.owner.lock();
    if (!owner || parent.killed) {
        return nullptr;
    }
    RoutineEntry* child = StartRoutine(*owner, std::move(routine), &parent);
    if (child->done) {
        return nullptr;
    }
    parent.child = child;
    return child;
}

void Scene::Resume(RoutineEntry& entry) {
    if (entry.done || entry.killed || !entry.handle) {
        return;
    }
    // The old wait is over. If the body suspends without setting a new condition, the empty one
    // makes RunRoutines resume it at its next poll.
    entry.handle.promise().waitCondition = {};
    entry.running = true;
    entry.handle.resume();
    entry.running = false;
    // A coroutine frame cannot be destroyed while it executes, so a kill during the step only sets
    // the flag and the frame is released here, once control is back.
    if (entry.killed) {
        entry.handle.destroy();
        entry.handle = {};
        entry.done = true;
        return;
    }
    if (entry.handle.done()) {
        Finish(entry);
    }
}

void Scene::Finish(RoutineEntry& entry) {
    entry.done = true;
    entry.handle.destroy();
    entry.handle = {};
    RoutineEntry* parent = entry.waitingParent;
    if (parent != nullptr && parent->child == &entry) {
        parent->child = nullptr;
        // The parent's await_suspend may still be on the stack when the child ended in its first step; it
        // then continues by itself.
        if (!parent->running) {
            Resume(*parent);
        }
    }
}

void Scene::KillRoutinesOf(const Component* owner) {
    for (auto& entry : routines_) {
        if (entry->ownerId != owner || entry->done) {
            continue;
        }
        entry->killed = true;
        if (!entry->running && entry->handle) {
            entry->handle.destroy();
            entry->handle = {};
            entry->done = true;
        }
    }
}

void Scene::RunRoutines() {
    // Resumed routines may start others, which changes routines_. The copy keeps the walk valid
    // and its entries alive; routines added meanwhile are polled next frame.
    const auto snapshot = routines_;
    for (const auto& entry : snapshot) {
        // A parent waiting on a child is not polled; Finish resumes it when the child ends.
        if (entry->done || entry->killed || entry->child != nullptr) {
            continue;
        }
        auto owner = entry->owner.lock();
        if (!owner || owner->isDestroyed()) {
            KillRoutinesOf(entry->ownerId);
            continue;
        }
        const auto& condition = entry->handle.promise().waitCondition;
        if (!condition || condition()) {
            Resume(*entry);
        }
    }
    std::erase_if(routines_, [](const auto& e) { return e->done; });
}

size_t Scene::routineCount() const {
    return static_cast<size_t>(
        std::count_if(routines_.begin(), routines_.end(), [](const auto& e) { return !e->done; }));
}

}  // namespace orbisto::rt
