// xexbuilder: writes an XEX2 image for tests and samples from sections held in files.
//
//   xexbuilder -o OUT [--base ADDR] [--entry ADDR] [--stack SIZE] [--title-id ID] [--dll]
//              [--compress basic] [--section NAME:RVA:code|data|rodata:FILE]...
//              [--import LIBRARY:ORDINAL:SLOT[:THUNK]]...
//
// Numbers take C notation (0x for hexadecimal). An import names the guest address of its value slot
// and, optionally, of its call thunk; records of one library keep the order given.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/standins/xex_builder.h"

namespace {

// Prints the reason and the syntax to stderr and exits with status 2. Since it never returns,
// callers go on without an error path, and it can stand inside an expression.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "xexbuilder: %s\n", why);
  std::fprintf(stderr,
               "usage: xexbuilder -o OUT [--base ADDR] [--entry ADDR] [--stack SIZE] [--title-id ID] [--dll]\n"
               "                  [--compress basic] [--section NAME:RVA:code|data|rodata:FILE]...\n"
               "                  [--import LIBRARY:ORDINAL:SLOT[:THUNK]]...\n");
  std::exit(2);
}

// Base 0 lets the prefix choose the notation: "0x10" gives 16, "010" gives 8 and "10" gives 10.
// The text is copied because strtoull needs a terminator, which a view cut at a colon lacks. Empty
// text, trailing characters and values above 32 bits end in Usage.
kiv::u32 Number(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  const unsigned long long value = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || value > 0xFFFFFFFFull) Usage(("bad number: " + s).c_str());
  return static_cast<kiv::u32>(value);
}

// Cuts at the first max_parts - 1 colons at most; the last part keeps the rest, colons included.
// With a limit of 4, "a:0x1000:code:C:/x" gives "a", "0x1000", "code" and "C:/x". The parts are
// views into the argument, so they must not outlive it.
std::vector<std::string_view> Split(std::string_view text, size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::host::XexBuilder builder;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the loop's own index, so the value is not parsed again as an option. Call it once
    // per expected value.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage(("missing value for " + std::string(arg)).c_str());
      return argv[++i];
    };
    if (arg == "-o") {
      output = value();
    } else if (arg == "--base") {
      builder.base_address = Number(value());
    } else if (arg == "--entry") {
      builder.entry_point = Number(value());
    } else if (arg == "--stack") {
      builder.stack_size = Number(value());
    } else if (arg == "--title-id") {
      builder.title_id = Number(value());
    } else if (arg == "--dll") {
      builder.module_flags |= 0x08;
    } else if (arg == "--compress") {
      if (value() != "basic") Usage("only the basic compression is written");
      builder.compression = kiv::host::XexBuilder::kBasic;
    } else if (arg == "--section") {
      const auto parts = Split(value(), 4);
      if (parts.size() != 4) Usage("a section is NAME:RVA:KIND:FILE");
      kiv::host::XexSection section{std::string(parts[0]), Number(parts[1])};
      // The top bits grant access: code is readable and executable, data readable and writable,
      // rodata readable only. For an unknown kind Usage exits, and the 0u merely gives the
      // expression its type.
      section.characteristics = parts[2] == "code"   ? 0x60000020u
                                : parts[2] == "data" ? 0xC0000040u
                                : parts[2] == "rodata" ? 0x40000040u
                                                       : (Usage("section kinds are code, data and rodata"), 0u);
      std::ifstream file{std::string(parts[3]), std::ios::binary};
      if (!file) Usage(("cannot read " + std::string(parts[3])).c_str());
      section.bytes.assign(std::istreambuf_iterator<char>(file), {});
      builder.sections.push_back(std::move(section));
    } else if (arg == "--import") {
      const auto parts = Split(value(), 4);
      if (parts.size() < 3) Usage("an import is LIBRARY:ORDINAL:SLOT[:THUNK]");
      kiv::host::XexImportLibrary* library = nullptr;
      // Libraries are matched by exact name, so repeated options for one library add to a single
      // entry, even with others between them.
      for (auto& known : builder.imports) {
        if (known.name == parts[0]) library = &known;
      }
      if (library == nullptr) library = &builder.imports.emplace_back(kiv::host::XexImportLibrary{std::string(parts[0])});
      const auto ordinal = static_cast<kiv::u16>(Number(parts[1]));
      library->records.push_back({Number(parts[2]), 0, ordinal});
      // The thunk record directly follows its slot record and shares its ordinal; the middle
      // value, 0 or 1, tells them apart.
      if (parts.size() == 4) library->records.push_back({Number(parts[3]), 1, ordinal});
    } else {
      Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (output.empty()) Usage("no output file");
  const std::vector<kiv::u8> bytes = builder.Build();
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also shows here, because the stream stays failed and the write does nothing.
  // Status 1 separates this from a usage error.
  if (!out) {
    std::fprintf(stderr, "xexbuilder: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
