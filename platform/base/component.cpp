/*
 * Destroys a component in two steps: its virtual hook first, then delete.
 */
#include "platform/base/component.h"

namespace velmo::base {

void Component::destroyComponent(Component* c) {
  if (!c) return;
  if (!c->destroying_) {
    c->destroying_ = true;
    c->beforeDestruction();
  }
  delete c;
}

}  // namespace velmo::base
