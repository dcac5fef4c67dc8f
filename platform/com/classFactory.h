#pragma once
// IClassFactory and the count of a library's live objects and locks (DllCanUnloadNow).

#include <atomic>
#include <functional>

#include "platform/com/automation.h"

namespace velmo::com {

class IClassFactory : public IUnknown {
public:
  static constexpr IID iid = guidLiteral("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(int lock) = 0;
};

// A library's live objects and server locks; objects hold a Use while they live.
class ModuleUsage {
public:
  class Use {
  public:
    explicit Use(ModuleUsage& usage) : usage_(&usage) { usage_->count_.fetch_add(1); }
    Use(const Use& other) : Use(*other.usage_) {}
    Use& operator=(const Use&) = delete;
    ~Use() { usage_->count_.fetch_sub(1); }

  private:
    ModuleUsage* usage_;
  };

  bool inUse() const { return count_.load() > 0; }
  void lock() { count_.fetch_add(1); }
  void unlock() { count_.fetch_sub(1); }

private:
  std::atomic<long> count_{0};
};

class ClassFactory final : public ComObject<IClassFactory> {
public:
  // create makes one object; an exception from it becomes E_UNEXPECTED with its text.
  using Create = std::function<ComPtr<IUnknown>()>;
  ClassFactory(ModuleUsage& usage, Create create) : usage_(usage), create_(std::move(create)) {}

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(int lock) override;

private:
  ModuleUsage& usage_;
  Create create_;
};

}  // namespace velmo::com
