/*
 * Checks the order and reach of the two lifetime hooks by recording them in a shared trace. The
 * same three entries are expected from a shared and from a solely owned object.
 */
#include "platform/base/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmo::base;

namespace {

std::vector<std::string> trace;

class Base : public Component {
protected:
  void afterConstruction() override {
    Component::afterConstruction();
    trace.push_back("after:" + kind());
  }
  void beforeDestruction() override {
    trace.push_back("before:" + kind());
    Component::beforeDestruction();
  }
  // Called by the hooks to show which class they reach; from Base's own constructor or destructor
  // it would give "base".
  virtual std::string kind() const { return "base"; }
};

class Derived : public Base {
public:
  explicit Derived(int v) : value(v) {}
  ~Derived() override { trace.push_back("~derived"); }
  int value;

protected:
  std::string kind() const override { return "derived" + std::to_string(value); }
};

}  // namespace

TEST(Component, HooksReachTheDerivedClass) {
  for (bool shared : {false, true}) {
    trace.clear();
    if (shared) {
      auto p = makeShared<Derived>(7);
      auto copy = p;
      p.reset();
      EXPECT_EQ(trace.size(), 1u);  // still owned by the copy
    } else {
      auto p = make<Derived>(7);
      EXPECT_EQ(p->value, 7);
    }
    // The hook entry precedes "~derived", which shows that the object was still whole.
    const std::vector<std::string> expected = {"after:derived7", "before:derived7", "~derived"};
    EXPECT_EQ(trace, expected) << (shared ? "shared" : "owned");
  }
}
