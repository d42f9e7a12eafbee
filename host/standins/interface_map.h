#pragma once
// An interface provider over a table of (name, version) -> face, as a host or a controls object
// answers. It records every question it was asked.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/interface.h"

namespace kiv::host {

class InterfaceMap final : public IInterfaceProvider {
 public:
  template <typename I>
  void Add(std::string name, std::uint32_t version, I* face) {
    std::lock_guard lock(mutex_);
    faces_[{std::move(name), version}] = static_cast<void*>(face);
  }
  // A face under its interface's own name and version.
  template <NamedInterface I>
  void Add(I* face) {
    Add(std::string(I::kInterfaceName), I::kInterfaceVersion, face);
  }
  void Remove(const std::string& name, std::uint32_t version) {
    std::lock_guard lock(mutex_);
    faces_.erase({name, version});
  }

  void* QueryInterface(std::string_view name, std::uint32_t version) override {
    std::lock_guard lock(mutex_);
    queries_.emplace_back(std::string(name), version);
    auto it = faces_.find({std::string(name), version});
    return it == faces_.end() ? nullptr : it->second;
  }

  std::vector<std::pair<std::string, std::uint32_t>> Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  void ClearQueries() {
    std::lock_guard lock(mutex_);
    queries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, void*> faces_;
  std::vector<std::pair<std::string, std::uint32_t>> queries_;
};

}  // namespace kiv::host
