// kobrethun-bundle-maker: writes a signed test bundle (the five files) into a directory.
#include <iostream>
#include <string>
#include <string_view>

#include "simhost/bundle_maker.hpp"

namespace {

// The text ends with the list header; the usage lambda appends one breakage name per line.
constexpr std::string_view USAGE =
    "usage: kobrethun-bundle-maker --out DIR [--tree DIR] [--key SECRET-KEY.asc] [--subkey]\n"
    "                              [--commit SHA] [--break VARIANT]\n"
    "  --tree   directory whose entries become the tarball (default: a generated bundle tree)\n"
    "  --key    armoured secret key to sign with (default: the development release key)\n"
    "  --subkey sign with the key's first subkey instead of its primary key\n"
    "  --break  write a deliberately broken bundle; VARIANT is one of:\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace kobrethun::simhost;
  BundleSpec spec;
  std::filesystem::path out;
  // Prints the usage and returns 2, the exit code for bad arguments. Reading or bundle failures
  // return 1.
  const auto usage = [] {
    std::cerr << USAGE;
    for (const Breakage b : all_breakages())
      std::cerr << "             " << breakage_name(b) << "\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value is taken only when another argument follows. A trailing "--out"
    // falls through to usage; --subkey takes no value.
    const bool has_value = i + 1 < argc;
    if (arg == "--subkey") {
      spec.signer = Signer::Subkey;
    } else if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--tree" && has_value) {
      spec.tree = argv[++i];
    } else if (arg == "--commit" && has_value) {
      spec.repo_commit = argv[++i];
    } else if (arg == "--key" && has_value) {
      // The key file is read at once, so a read failure exits with 1 before later arguments are
      // looked at.
      auto key = read_whole_file(argv[++i]);
      if (!key) {
        std::cerr << "kobrethun-bundle-maker: " << key.error() << "\n";
        return 1;
      }
      spec.secret_key = std::move(*key);
    } else if (arg == "--break" && has_value) {
      const std::string_view name = argv[++i];
      bool known = false;
      // Every breakage name is compared; a name that matches none leads to usage.
      for (const Breakage b : all_breakages()) {
        if (breakage_name(b) == name) {
          spec.breakage = b;
          known = true;
        }
      }
      if (!known)
        return usage();
    } else {
      return usage();
    }
  }
  // --out is the only required option.
  if (out.empty())
    return usage();
  if (auto made = make_bundle(spec, out); !made) {
    std::cerr << "kobrethun-bundle-maker: " << made.error() << "\n";
    return 1;
  }
  std::cout << "bundle written to " << out.string() << "\n";
  return 0;
}
