// Renames the imports of module "go" that newer Go toolchains emit to the names the node
// answers with the same frame: runtime.nanotime1 becomes runtime.nanotime; the rest become
// debug. Every other section is copied byte for byte.
//   qvm_gorename <in.wasm> <out.wasm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "lorvic/wasm/internal/readpos/readpos.h"
#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace {

namespace wasm = qchain::lorvic::wasm;
using wasm::internal::readpos::BufferWriter;
using wasm::internal::readpos::BytesReader;

// Looked up by exact field name, and applied only to imports of module "go".
const std::map<std::string, std::string> kRenames = {
    {"runtime.nanotime1", "runtime.nanotime"},
    {"runtime.resetMemoryDataView", "debug"},
    {"syscall/js.finalizeRef", "debug"},
    {"syscall/js.valueDelete", "debug"},
};

// Reads a LEB128 number, low seven bits first: 0x80 0x01 is 0 + (1 << 7) = 128. It returns false
// if the input ends early or ten bytes all have the high bit set; pos has moved by then.
bool ReadUleb(const std::vector<uint8_t>& b, size_t& pos, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    uint8_t c = b[pos++];
    *v |= uint64_t{c & 0x7Fu} << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

int Fail(const std::string& msg) {
  std::cerr << "qvm_gorename: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: qvm_gorename <in.wasm> <out.wasm>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 8) return Fail("not a module");
  // The wasm magic and version take the first 8 bytes; sections start after them.
  std::vector<uint8_t> out(b.begin(), b.begin() + 8);
  size_t pos = 8;
  int renamed = 0;
  while (pos < b.size()) {
    const uint8_t id = b[pos++];
    uint64_t size = 0;
    // The size is compared with what remains because pos + size could wrap for a huge size.
    if (!ReadUleb(b, pos, &size) || size > b.size() - pos) return Fail("bad section");
    std::vector<uint8_t> payload(b.begin() + pos, b.begin() + pos + size);
    pos += size;
    if (id == wasm::SectionIDImport) {
      wasm::SectionImports imports;
      BytesReader r(payload);
      if (auto st = imports.ReadPayload(r); !st.ok()) return Fail(st.message());
      for (auto& e : imports.entries) {
        auto it = kRenames.find(e.field_name);
        if (e.module_name == "go" && it != kRenames.end()) {
          e.field_name = it->second;
          ++renamed;
        }
      }
      BufferWriter w;
      if (auto st = imports.WritePayload(w); !st.ok()) return Fail(st.message());
      payload = std::move(w.bytes());
    }
    out.push_back(id);
    // The size is taken from the payload as it is now, since a rename changes its length:
    // "runtime.nanotime" is one byte shorter than the name it replaces.
    wasm::leb128::AppendUleb128(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A file that could not be opened also leaves the stream failed, so this check covers both
  // cases.
  if (!o) return Fail(std::string("cannot write ") + argv[2]);
  std::fprintf(stderr, "qvm_gorename: %d imports renamed\n", renamed);
  return 0;
}
