/*
 * Opens XMAContext's mutex, decode step and staging state to tests through static functions that
 * take the context as an argument and hold nothing themselves.
 */
#pragma once
// The XMA context's insides, for the audio tests (one definition for every test of the area).
#include <mutex>

#include "apu/xma_context.h"

namespace kiv::apu {

struct XMAContextTesting {
  static std::mutex& Mutex(XMAContext& context) { return context.mutex_; }
  // Takes the mutex itself, so the caller must not hold it already: std::mutex isn't recursive.
  static void DecodeFrame(XMAContext& context, XMAContextRecord& record) {
    std::lock_guard lock(context.mutex_);
    context.DecodeFrame(record);
  }
  static u8 PendingBlocks(const XMAContext& context) { return context.pending_blocks_; }
  static void SetPendingBlocks(XMAContext& context, u8 blocks) { context.pending_blocks_ = blocks; }
  static u8 BlockLimit(const XMAContext& context) { return context.block_limit_; }
  static bool CarryValid(const XMAContext& context) { return context.carry_valid_ != 0; }
  static bool TrimMode(const XMAContext& context) { return context.trim_mode_ != 0; }
  static u32 TrimBytes(const XMAContext& context) { return context.trim_bytes_; }
  static const u8* Staging(const XMAContext& context, u32 block) { return context.StagedBlock(block); }
  static AVFrame* Frame(XMAContext& context) { return context.frame_; }
  // The hook is a plain function pointer, so test state reaches it through data, which must
  // outlive its use.
  static void SetStepHook(XMAContext& context, void (*hook)(void*), void* data) {
    context.step_hook_ = hook;
    context.step_hook_data_ = data;
  }
};

}  // namespace kiv::apu
