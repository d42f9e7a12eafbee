/*
 * Plays the XAM module for tests: it records lifecycle calls by name and keeps what it was handed,
 * so that tests can read it back. AttachTitle and DetachTitle bracket the use of the title's exit
 * and debug faces, and AttachHost and DetachHost do the same for the host flag. Title data is set
 * up beforehand through SetTitleData, which packs achievement records into big-endian bytes, and
 * each GetTitleData call hands out its own copy.
 */
#include "host/standins/xam_title.h"

#include <fmt/format.h>

namespace kiv::host {
namespace {

// Writes the high byte first, so 0x1234 becomes 12 34. The caller must have sized the buffer to
// hold both bytes.
void PutBE16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void PutBE32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  PutBE16(out, at, static_cast<std::uint16_t>(value >> 16));
  PutBE16(out, at + 2, static_cast<std::uint16_t>(value));
}

}  // namespace

// Each record takes 36 bytes, so the second starts at 36 and its gamerscore lies at 48. The buffer
// starts zeroed, and bytes 14 to 15 and 20 to 35 of each record stay zero because no field is
// written there.
StandinTitleData::StandinTitleData(std::vector<Record> records,
                                   std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> strings)
    : valid_(true), records_(records.size() * 36), strings_(std::move(strings)) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    std::size_t at = i * 36;
    PutBE16(records_, at + 0, record.id);
    PutBE16(records_, at + 2, record.label_id);
    PutBE16(records_, at + 4, record.description_id);
    PutBE16(records_, at + 6, record.unachieved_id);
    PutBE32(records_, at + 8, record.image_id);
    PutBE16(records_, at + 12, record.gamerscore);
    PutBE32(records_, at + 16, record.flags);
  }
}

// An unknown language or string ID gives an empty string, not an error.
std::string StandinTitleData::GetString(std::uint32_t language, std::uint16_t string_id) const {
  auto it = strings_.find({language, string_id});
  return it == strings_.end() ? std::string() : it->second;
}

// A language counts as present when it has at least one string. With strings for language 1 only,
// asking for 3 gives 1.
std::uint32_t StandinTitleData::ResolveLanguage(std::uint32_t language) const {
  for (const auto& [key, text] : strings_)
    if (key.first == language) return language;
  return 1;
}

std::uint8_t StandinXam::GetLanguage(ui::IUISystem*) {
  record_.Add("GetLanguage");
  std::lock_guard lock(mutex_);
  return host_language_;
}

std::expected<void, Error> StandinXam::AttachTitle(const xam::TitleAttachment& title) {
  record_.Add("AttachTitle");
  std::lock_guard lock(mutex_);
  // A failed attach keeps the earlier pointers and folder, though the call is already recorded.
  if (attach_failure_) return std::unexpected(*attach_failure_);
  // Both faces are kept by address, so they must stay alive until DetachTitle clears them.
  title_exit_ = &title.exit;
  debug_output_ = &title.debug_output;
  data_folder_ = title.data_folder;
  return {};
}

void StandinXam::SetLanguage(std::uint8_t language) {
  record_.Add(fmt::format("SetLanguage {}", language));
  std::lock_guard lock(mutex_);
  // Separate from host_language_, so this does not change what GetLanguage answers.
  language_ = language;
}

void StandinXam::AttachHost(ui::IUISystem* ui, hid::IInputSystem* input, const ui::DisplayMode& display) {
  // The two pointers are only noted as present or null and are not kept: with a UI and no input
  // the entry is "AttachHost ui".
  record_.Add(fmt::format("AttachHost{}{}", ui ? " ui" : "", input ? " input" : ""));
  std::lock_guard lock(mutex_);
  host_attached_ = true;
  display_ = display;
}

void StandinXam::DetachHost() {
  record_.Add("DetachHost");
  std::lock_guard lock(mutex_);
  host_attached_ = false;
}

void StandinXam::BeginTeardown() { record_.Add("BeginTeardown"); }

void StandinXam::NotifyThreadsStopping() { record_.Add("NotifyThreadsStopping"); }

void StandinXam::DetachTitle() {
  record_.Add("DetachTitle");
  std::lock_guard lock(mutex_);
  // Clearing this pointer is what makes IsTitleAttached false. The data folder is left, so
  // DataFolder still answers after a detach.
  title_exit_ = nullptr;
  debug_output_ = nullptr;
}

std::uint32_t StandinXam::GetTitleID() {
  std::lock_guard lock(mutex_);
  return title_id_;
}

std::unique_ptr<filesystem::IXDBFTitleData> StandinXam::GetTitleData() {
  std::lock_guard lock(mutex_);
  // The caller owns the result, and a later SetTitleData does not alter it. Without any data set,
  // it gets a default-constructed object instead of null.
  return title_data_ ? std::make_unique<StandinTitleData>(*title_data_) : std::make_unique<StandinTitleData>();
}

void StandinXam::FailAttachTitle(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  attach_failure_ = std::move(error);
}

void StandinXam::SetHostLanguage(std::uint8_t language) {
  std::lock_guard lock(mutex_);
  host_language_ = language;
}

void StandinXam::SetTitleID(std::uint32_t title_id) {
  std::lock_guard lock(mutex_);
  title_id_ = title_id;
}

void StandinXam::SetTitleData(std::vector<StandinTitleData::Record> records,
                              std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> strings) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier data as a whole; nothing is merged.
  title_data_.emplace(std::move(records), std::move(strings));
}

bool StandinXam::IsTitleAttached() const {
  std::lock_guard lock(mutex_);
  return title_exit_ != nullptr;
}

bool StandinXam::IsHostAttached() const {
  std::lock_guard lock(mutex_);
  return host_attached_;
}

kernel::ITitleExit* StandinXam::TitleExit() const {
  std::lock_guard lock(mutex_);
  return title_exit_;
}

kernel::ITitleDebugOutput* StandinXam::DebugOutput() const {
  std::lock_guard lock(mutex_);
  return debug_output_;
}

std::filesystem::path StandinXam::DataFolder() const {
  std::lock_guard lock(mutex_);
  return data_folder_;
}

std::uint8_t StandinXam::Language() const {
  std::lock_guard lock(mutex_);
  return language_;
}

ui::DisplayMode StandinXam::Display() const {
  std::lock_guard lock(mutex_);
  return display_;
}

}  // namespace kiv::host
