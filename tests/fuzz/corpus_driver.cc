// Replays a fuzz target's corpus without libFuzzer: every file named on the
// command line, or found directly in a directory named there, goes once
// through LLVMFuzzerTestOneInput, in name order. The normal build links this
// main with each target's own source, so an input that once crashed a target
// (its reproducer is kept in the corpus) is checked again by every test run.
//
// Exit status: 0 when every input ran, 1 when there was nothing to run or a
// path could not be read; a crashing input ends the process as it would under
// the fuzzer, after its name was printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "corpus: %s is neither a file nor a directory\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "corpus: no inputs to run (give the target's corpus directory)\n");
    return 1;
  }
  std::vector<uint8_t> data;
  for (const fs::path& path : inputs) {
    if (!readFile(path, data)) {
      std::fprintf(stderr, "corpus: cannot read %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "corpus: %s (%zu bytes)\n", path.filename().c_str(), data.size());
    // An exact-size copy, so a read past the end is past the allocation.
    std::vector<uint8_t> input(data);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("corpus: %zu inputs ran\n", inputs.size());
  return 0;
}
