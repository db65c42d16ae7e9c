// Scene objects: name, activation, hierarchy, transform and components.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"

#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {

class Scene;

// Owned by the scene through its parent (roots by the scene). Everyone else holds a Ref<GameObject>.
// The transform is part of the object: local position, rotation and scale, with the world pose derived
// from the parent chain. Main thread only.
class GameObject : public std::enable_shared_from_this<GameObject> {
public:
    GameObject(Scene& scene, std::string name);
    GameObject(const GameObject&) = delete;
    GameObject& operator=(const GameObject&) = delete;
    ~GameObject();

    Scene& scene() const { return *scene_; }
    const std::string& name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    bool isDestroyed() const { return destroyed_; }
    Ref<GameObject> ref() { return Ref<GameObject>(shared_from_this()); }

    // Activation.
    bool activeSelf() const { return activeSelf_; }
    bool activeInHierarchy() const;
    void SetActive(bool active);

    // Hierarchy.
    GameObject* parent() const { return parent_; }
    // worldPositionStays keeps the world pose; otherwise the local values are kept.
    void SetParent(GameObject* parent, bool worldPositionStays = true);
    size_t childCount() const { return children_.size(); }
    GameObject* child(size_t index) const { return index < children_.size() ? children_[index].get() : nullptr; }
    bool IsChildOf(const GameObject& ancestor) const;

    // Transform.
    const Vec3& localPosition() const { return localPosition_; }
    const Quat& localRotation() const { return localRotation_; }
    const Vec3& localScale() const { return localScale_; }
    void SetLocalPosition(const Vec3& p) { localPosition_ = p; }
    void SetLocalRotation(const Quat& q) { localRotation_ = q; }
    void SetLocalEulerAngles(const Vec3& degrees);
    Vec3 localEulerAngles() const;
    void SetLocalScale(const Vec3& s) { localScale_ = s; }
    Mat4 localMatrix() const;
    Mat4 localToWorld() const;
    Vec3 position() const;
    void SetPosition(const Vec3& world);
    Quat rotation() const;
    void SetRotation(const Quat& world);
    Vec3 lossyScale() const;
    // Turns about an axis in the object's own space.
    void RotateLocal(const Vec3& axis, float degrees);

    // Components.
    template <class T, class... Args>
    T& AddComponent(Args&&... args) {
        auto component = std::make_shared<T>(std::forward<Args>(args)...);
        T& result = *component;
        Attach(component);
        return result;
    }
    template <class T>
    T* GetComponent() const {
        for (const auto& c : components_) {
            if (auto* t = dynamic_cast<T*>(c.get()); t != nullptr && !c->isDestroyed()) {
                return t;
            }
        }
        return nullptr;
    }
    template <class T>
    Ref<T> GetComponentRef() const {
        T* c = GetComponent<T>();
        return c != nullptr ? RefOf(*c) : Ref<T>();
    }
    template <class T>
    void CollectComponentsInChildren(std::vector<T*>& out, bool includeInactive = false) const {
        if (!includeInactive && !activeInHierarchy()) {
            return;
        }
        for (const auto& c : components_) {
            if (auto* t = dynamic_cast<T*>(c.get()); t != nullptr && !c->isDestroyed()) {
                out.push_back(t);
            }
        }
        for (const auto& child : children_) {
            child->CollectComponentsInChildren(out, includeInactive);
        }
    }
    template <class T>
    T* GetComponentInChildren(bool includeInactive = false) const {
        std::vector<T*> found;
        CollectComponentsInChildren(found, includeInactive);
        return found.empty() ? nullptr : found.front();
    }
    const std::vector<std::shared_ptr<Component>>& components() const { return components_; }
    const std::vector<std::shared_ptr<GameObject>>& children() const { return children_; }
    // Depth-first search of this object's subtree by name (the object itself included).
    GameObject* FindInChildren(std::string_view name, bool includeInactive = true);

private:
    friend class Scene;
    void Attach(std::shared_ptr<Component> component);
    // Runs Awake/OnEnable or OnDisable where the activation in the hierarchy changed.
    void RefreshActivation();
    void DetachFromParent();

    Scene* scene_;
    std::string name_;
    bool activeSelf_ = true;
    bool inScene_ = false;       // a root of the scene (objects under construction are not)
    bool cachedActive_ = false;  // activeInHierarchy as last propagated to the components
    bool destroyed_ = false;
    GameObject* parent_ = nullptr;  // non-owning; the parent owns this object
    std::vector<std::shared_ptr<GameObject>> children_;
    std::vector<std::shared_ptr<Component>> components_;
    Vec3 localPosition_{0.0f};
    Quat localRotation_{1.0f, 0.0f, 0.0f, 0.0f};
    Vec3 localScale_{1.0f};
};

}  // namespace orbisto::rt
