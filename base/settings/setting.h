#pragma once
// The settings framework: an owner is one section of settings; each setting keeps a default, a
// staged and a live value and notifies observers. The host's registry parses, stages, commits and
// renders through the virtual operations; the code that acts on a setting reads its live value.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/types.h"
#include "kiv/interface.h"

namespace kiv {

enum class SettingType : u8 { kBool = 0, kU32 = 3, kString = 6, kPath = 7 };

// Which layer the live value came from; 0 while it still is the built-in default.
using SettingLayer = u8;

// The scope value of settings that take effect only when a title loads.
inline constexpr u8 kLoadTimeScope = 3;

struct SettingConstraints {
  double minimum = 0;
  bool has_minimum = false;
  double maximum = 0;
  bool has_maximum = false;
  u8 scope = 0;  // kLoadTimeScope for load-time settings
};

class SettingBase;

class SettingOwner : public NonCopyable {
 public:
  explicit SettingOwner(std::string_view section) : section_(section) {}
  virtual ~SettingOwner() = default;

  std::string_view GetSection() const noexcept { return section_; }
  std::span<SettingBase* const> GetSettings() const noexcept { return settings_; }
  SettingBase* Find(std::string_view key) const noexcept;

 private:
  friend class SettingBase;
  std::string section_;
  std::vector<SettingBase*> settings_;
};

class SettingBase : public NonCopyable {
 public:
  SettingBase(SettingOwner& owner, std::string_view key, SettingType type, std::string_view help)
      : owner_(owner), key_(key), help_(help), type_(type) {
    owner.settings_.push_back(this);
  }
  virtual ~SettingBase() = default;

  // Stores a parsed value as the staged value; false (and nothing staged) when the text does not parse.
  virtual bool Parse(std::string_view text) = 0;
  // Makes the staged value live.
  virtual void Commit() = 0;
  virtual std::string RenderValue() const = 0;
  virtual std::string RenderDefault() const = 0;
  virtual void NotifyObservers() = 0;

  SettingOwner& GetOwner() const noexcept { return owner_; }
  std::string_view GetKey() const noexcept { return key_; }
  std::string_view GetHelp() const noexcept { return help_; }
  SettingType GetType() const noexcept { return type_; }

  SettingConstraints& EditConstraints() noexcept { return constraints_; }
  const SettingConstraints& GetConstraints() const noexcept { return constraints_; }
  SettingLayer GetLayer() const noexcept { return layer_.load(std::memory_order_relaxed); }
  void SetLayer(SettingLayer layer) noexcept { layer_.store(layer, std::memory_order_relaxed); }

 private:
  SettingOwner& owner_;
  std::string key_;
  std::string help_;
  SettingType type_;
  SettingConstraints constraints_;
  std::atomic<SettingLayer> layer_{0};
};

inline SettingBase* SettingOwner::Find(std::string_view key) const noexcept {
  for (SettingBase* s : settings_) {
    if (s->GetKey() == key) return s;
  }
  return nullptr;
}

namespace detail {
bool ParseSetting(std::string_view text, bool& out);
bool ParseSetting(std::string_view text, u32& out);
bool ParseSetting(std::string_view text, std::string& out);
bool ParseSetting(std::string_view text, std::filesystem::path& out);
std::string RenderSetting(bool value);
std::string RenderSetting(u32 value);
std::string RenderSetting(const std::string& value);
std::string RenderSetting(const std::filesystem::path& value);

// Expands the placeholders of a path setting: "{app.root}" is the application folder.
std::filesystem::path ResolveSettingPath(const std::filesystem::path& path);

template <typename T>
constexpr SettingType SettingTypeOf() {
  if constexpr (std::is_same_v<T, bool>) return SettingType::kBool;
  else if constexpr (std::is_same_v<T, u32>) return SettingType::kU32;
  else if constexpr (std::is_same_v<T, std::string>) return SettingType::kString;
  else return SettingType::kPath;
}
}  // namespace detail

// Bool and u32 live values are single words that readers load without the lock; string and path
// values are copied under it.
template <typename T>
class Setting final : public SettingBase {
  static constexpr bool kWord = std::is_same_v<T, bool> || std::is_same_v<T, u32>;
  using Live = std::conditional_t<kWord, std::atomic<T>, T>;

 public:
  using Observer = std::shared_ptr<std::move_only_function<void(const T&)>>;

  Setting(SettingOwner& owner, std::string_view key, T default_value, std::string_view help)
      : SettingBase(owner, key, detail::SettingTypeOf<T>(), help),
        default_(default_value),
        staged_(default_value),
        live_(default_value) {}

  bool Parse(std::string_view text) override {
    T parsed{};
    if (!detail::ParseSetting(text, parsed)) return false;
    std::lock_guard lock(mutex_);
    staged_ = std::move(parsed);
    return true;
  }
  void Commit() override {
    std::lock_guard lock(mutex_);
    if constexpr (kWord) live_.store(staged_, std::memory_order_relaxed);
    else live_ = staged_;
  }
  std::string RenderValue() const override {
    std::lock_guard lock(mutex_);
    return detail::RenderSetting(staged_);
  }
  std::string RenderDefault() const override { return detail::RenderSetting(default_); }
  void NotifyObservers() override {
    T value;
    std::vector<std::pair<u64, Observer>> observers;
    {
      std::lock_guard lock(mutex_);
      value = LiveLocked();
      observers = observers_;
    }
    for (auto& [id, observer] : observers) (*observer)(value);
  }

  // The live value of a bool or u32 setting, without the lock.
  T Get() const noexcept
    requires kWord
  {
    return live_.load(std::memory_order_relaxed);
  }
  // A copy of the live value of a string or path setting.
  T GetValue() const {
    std::lock_guard lock(mutex_);
    return LiveLocked();
  }
  const T& GetDefault() const noexcept { return default_; }

  // Observers run outside the lock, in registration order, with a copy of the live value.
  u64 AddObserver(std::move_only_function<void(const T&)> fn) {
    std::lock_guard lock(mutex_);
    u64 id = next_observer_id_++;
    observers_.emplace_back(id, std::make_shared<std::move_only_function<void(const T&)>>(std::move(fn)));
    return id;
  }
  void RemoveObserver(u64 id) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  T LiveLocked() const {
    if constexpr (kWord) return live_.load(std::memory_order_relaxed);
    else return live_;
  }

  const T default_;
  T staged_;
  Live live_;
  mutable std::mutex mutex_;
  u64 next_observer_id_ = 1;
  std::vector<std::pair<u64, Observer>> observers_;
};

// The platform library's own path settings, section "platform": the application folder and the
// platform data folder, in that order.
std::span<Setting<std::filesystem::path>* const> GetPathSettings();
SettingOwner& GetPlatformPathsOwner();

}  // namespace kiv
