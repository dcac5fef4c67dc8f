#pragma once
// Two-phase construction and destruction. A component's afterConstruction() runs once the
// whole object (the most derived class included) exists, and beforeDestruction() while it
// still exists, so virtual calls from either reach the derived class. Create components with
// make<T>() or makeShared<T>(); both destroy through destroyComponent().

#include <memory>
#include <type_traits>
#include <utility>

namespace velmo::base {

struct ComponentDeleter;

class Component {
public:
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Runs beforeDestruction() (once) and then deletes the object.
  static void destroyComponent(Component* c);

protected:
  Component() = default;
  // Overrides call the base class's hook too.
  virtual void afterConstruction() {}
  virtual void beforeDestruction() {}

private:
  template <class T, class... Args>
  friend std::unique_ptr<T, ComponentDeleter> make(Args&&... args);
  template <class T, class... Args>
  friend std::shared_ptr<T> makeShared(Args&&... args);

  void runAfterConstruction() { afterConstruction(); }
  bool destroying_ = false;
};

struct ComponentDeleter {
  void operator()(Component* c) const { Component::destroyComponent(c); }
};

template <class T>
using Owned = std::unique_ptr<T, ComponentDeleter>;

template <class T, class... Args>
Owned<T> make(Args&&... args) {
  static_assert(std::is_base_of_v<Component, T>);
  Owned<T> p(std::make_unique<T>(std::forward<Args>(args)...).release());
  static_cast<Component*>(p.get())->runAfterConstruction();
  return p;
}

template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  static_assert(std::is_base_of_v<Component, T>);
  std::shared_ptr<T> p(std::make_unique<T>(std::forward<Args>(args)...).release(), ComponentDeleter{});
  static_cast<Component*>(p.get())->runAfterConstruction();
  return p;
}

}  // namespace velmo::base
