// Scene objects: activation propagation, hierarchy changes and the transform.
#include "platform/runtime/game_object.h"

#include "platform/runtime/scene.h"

#include <algorithm>
#include <cassert>

namespace orbisto::rt {

// Maintains a tree of objects, each with a local transform, and tells components when their
// effective activation changes. SetActive and SetParent change the state first and then call
// RefreshActivation, which compares the result with cachedActive_, runs the callbacks and descends
// into the children. World poses are not cached: each query walks the parent chain. Children are
// held by shared pointers, while parent_ is a plain pointer that must change together with the
// parent's list.
GameObject::GameObject(Scene& scene, std::string name) : scene_(&scene), name_(std::move(name)) {}

GameObject::~GameObject() = default;

bool GameObject::activeInHierarchy() const {
    if (!activeSelf_ || destroyed_) {
        return false;
    }
    // The top of the chain decides: below an object that is not a scene root, the whole subtree
    // counts as inactive.
    return parent_ != nullptr ? parent_->activeInHierarchy() : inScene_;
}

void GameObject::SetActive(bool active) {
    if (activeSelf_ == active) {
        return;
    }
    activeSelf_ = active;
    RefreshActivation();
}

void GameObject::RefreshActivation() {
    const bool now = activeInHierarchy();
    if (now == cachedActive_) {
        return;
    }
    // Stored before the callbacks run, so a callback that toggles this object again is compared
    // with the current state.
    cachedActive_ = now;
    // Callbacks may add components, which would invalidate iteration over the member; the copy
    // also keeps each component alive.
    const auto components = components_;
    for (const auto& c : components) {
        if (c->destroyed_) {
            continue;
        }
        if (now) {
            if (!c->awoken_) {
                // Set before the call so that a nested refresh does not run Awake a second time.
                c->awoken_ = true;
                c->Awake();
            }
            // Awake may have deactivated this object, so cachedActive_ is tested again before
            // OnEnable.
            if (c->enabled_ && !c->enabledCalled_ && cachedActive_) {
                c->enabledCalled_ = true;
                c->OnEnable();
            }
        } else {
            // OnDisable is paired with an earlier OnEnable; a component that was disabled all
            // along gets neither.
            if (c->enabledCalled_) {
                c->enabledCalled_ = false;
                c->OnDisable();
            }
            scene_->KillRoutines(*c);
        }
    }
    const auto children = children_;
    for (const auto& child : children) {
        // A callback may have moved the child elsewhere, in which case SetParent has already
        // refreshed it.
        if (child->parent_ == this) {
            child->RefreshActivation();
        }
    }
}

void GameObject::Attach(std::shared_ptr<Component> component) {
    component->owner_ = this;
    components_.push_back(component);
    scene_->RegisterComponent(component);
    // On an inactive object Awake is deferred until RefreshActivation first finds the object
    // active.
    if (cachedActive_) {
        component->awoken_ = true;
        component->Awake();
        // Awake may have disabled or destroyed the component, deactivated the object, or led to
        // OnEnable through a nested refresh.
        if (component->enabled_ && !component->enabledCalled_ && cachedActive_ && !component->destroyed_) {
            component->enabledCalled_ = true;
            component->OnEnable();
        }
    }
}

bool GameObject::IsChildOf(const GameObject& ancestor) const {
    for (const GameObject* p = parent_; p != nullptr; p = p->parent_) {
        if (p == &ancestor) {
            return true;
        }
    }
    return false;
}

void GameObject::DetachFromParent() {
    if (parent_ != nullptr) {
        auto& siblings = parent_->children_;
        siblings.erase(
            std::remove_if(siblings.begin(), siblings.end(), [this](const auto& c) { return c.get() == this; }),
            siblings.end());
        parent_ = nullptr;
    } else if (inScene_) {
        scene_->TakeRoot(*this);
    }
    inScene_ = false;
}

void GameObject::SetParent(GameObject* parent, bool worldPositionStays) {
    assert((parent == nullptr || (parent != this && !parent->IsChildOf(*this))) &&
           "GameObject::SetParent(): an object cannot become a child of itself or of its own descendant");
    // A null parent is a no-op only for an existing root; an object outside the scene continues
    // and becomes a root.
    if (parent == parent_ && (parent != nullptr || inScene_)) {
        return;
    }
    // The world pose has to be read while the old parent chain is still linked.
    const Vec3 worldPosition = position();
    const Quat worldRotation = rotation();
    const Vec3 worldScale = lossyScale();
    // Detaching removes the owner's shared pointer, so this one keeps the object alive until it is
    // attached again.
    auto self = shared_from_this();
    DetachFromParent();
    if (parent != nullptr) {
        parent_ = parent;
        parent->children_.push_back(self);
    } else {
        scene_->AddRoot(self);
    }
    if (worldPositionStays) {
        SetPosition(worldPosition);
        SetRotation(worldRotation);
        const Vec3 parentScale = parent_ != nullptr ? parent_->lossyScale() : Vec3(1.0f);
        // A world scale of 6 under a parent scale of 2 gives a local 3; a zero parent scale leaves
        // the world value undivided.
        auto safeDiv = [](float a, float b) { return b != 0.0f ? a / b : a; };
        localScale_ = {safeDiv(worldScale.x, parentScale.x), safeDiv(worldScale.y, parentScale.y),
                       safeDiv(worldScale.z, parentScale.z)};
    }
    RefreshActivation();
}

void GameObject::SetLocalEulerAngles(const Vec3& degrees) {
    localRotation_ = EulerDegrees(degrees);
}

Vec3 GameObject::localEulerAngles() const {
    return ToEulerDegrees(localRotation_);
}

Mat4 GameObject::localMatrix() const {
    // A point is scaled first, then rotated, then moved.
    Mat4 m = glm::translate(Mat4(1.0f), localPosition_) * glm::mat4_cast(localRotation_);
    return glm::scale(m, localScale_);
}

Mat4 GameObject::localToWorld() const {
    return parent_ != nullptr ? parent_->localToWorld() * localMatrix() : localMatrix();
}

Vec3 GameObject::position() const {
    // The local position is expressed in the parent's space, so this object's own rotation and
    // scale play no part.
    return parent_ != nullptr ? Vec3(parent_->localToWorld() * Vec4(localPosition_, 1.0f)) : localPosition_;
}

void GameObject::SetPosition(const Vec3& world) {
    localPosition_ = parent_ != nullptr ? Vec3(glm::inverse(parent_->localToWorld()) * Vec4(world, 1.0f)) : world;
}

Quat GameObject::rotation() const {
    return parent_ != nullptr ? glm::normalize(parent_->rotation() * localRotation_) : localRotation_;
}

void GameObject::SetRotation(const Quat& world) {
    localRotation_ = parent_ != nullptr ? glm::normalize(glm::inverse(parent_->rotation()) * world) : world;
}

Vec3 GameObject::lossyScale() const {
    // Scales are multiplied per axis without regard to rotation, so shear from a rotated child
    // under an uneven scale is not represented.
    return parent_ != nullptr ? parent_->lossyScale() * localScale_ : localScale_;
}

void GameObject::RotateLocal(const Vec3& axis, float degrees) {
    // Multiplying on the right applies the turn in the object's own space. The axis may have any
    // length except zero.
    localRotation_ = glm::normalize(localRotation_ * glm::angleAxis(glm::radians(degrees), glm::normalize(axis)));
}

GameObject* GameObject::FindInChildren(std::string_view name, bool includeInactive) {
    if (!includeInactive && !activeInHierarchy()) {
        return nullptr;
    }
    if (name_ == name) {
        return this;
    }
    for (const auto& child : children_) {
        if (auto* found = child->FindInChildren(name, includeInactive)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace orbisto::rt
