#include "kernel/objects/file_object.h"

namespace kiv::kernel {

FileObject::FileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous)
    : file_(std::move(file)), synchronous_(synchronous), completion_event_(platform::Event::CreateManualResetEvent(false)) {}

FileObject::~FileObject() = default;

}  // namespace kiv::kernel
