/*
 * Builds the InstallTest fixture. Each test gets a scratch directory that PROGRAMDATA and TMPDIR
 * point into, an HTTPS feed for the image and its checksum list, and an HTTP mirror serving bundle
 * files made from a recipe. Tests call the serve_ helpers and then run(), which drives run_install
 * and records every progress event. event_lines and call_lines flatten the recorded events and the
 * simulated host's calls into strings that tests compare. The destructor stops both servers,
 * removes the scratch tree and puts the saved environment back.
 */
#include "install_fixture.hpp"

#include "flow/download_file.hpp"
#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/flow/download.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/sha256.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "runtime_installer/wsl/wsl_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kobrethun::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unknown total shows as "?": received 4096 with no total gives "transfer 4096/?".
std::string transfer_line(const ProgressEvent::Download& d) {
  return "transfer " + std::to_string(d.received) + "/" +
         (d.total ? std::to_string(*d.total) : std::string("?"));
}

// Joins the program and its arguments with single spaces; a call with no arguments yields just the
// program name.
std::string join_call(const simhost::Call& call) {
  std::string line = call.program;
  for (const auto& arg : call.args)
    line += " " + arg;
  return line;
}

}  // namespace

// Writes a short text header, then resize_file extends the file to `size` with bytes that read as
// zero, so large sizes cost almost no disk or time; a size below the header's length truncates it.
void make_sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "KOBRETHUN TEST IMAGE " << size << "\n";
  }
  fs::resize_file(path, size);
}

// The static initializer runs once per process, so later calls return the same path without
// checking the file again.
const fs::path& large_image() {
  static const fs::path path = [] {
    const fs::path image =
        fs::path(KOBRETHUN_BINARY_DIR) / "tests" / "support" / "image" / "resolute-wsl-amd64.wsl";
    constexpr std::uint64_t size = MIN_IMAGE_BYTES + 4096;
    std::error_code ec;
    // A missing file sets ec and a file of another size fails the comparison; either way the image
    // is built again.
    if (fs::file_size(image, ec) != size || ec) {
      // Made under a name of its own and renamed, so concurrent test processes never see half.
      const fs::path temp = image.parent_path() / ("image-" + std::to_string(::getpid()));
      make_sparse_file(temp, size);
      fs::rename(temp, image);
    }
    return image;
  }();
  return path;
}

// The process id plus a process-wide counter give each fixture its own scratch directory, so
// neither tests in one process nor parallel test processes share one.
InstallTest::InstallTest() {
  static std::atomic<int> counter{0};
  // Keeps each variable's value, or its absence, so the destructor can restore exactly what was
  // there.
  for (const char* name : {"PROGRAMDATA", "TMPDIR"}) {
    const char* value = std::getenv(name);
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  scratch_ = fs::temp_directory_path() /
             ("kobrethun-flow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears anything left by an earlier process that had the same pid.
  fs::remove_all(scratch_);
  fs::create_directories(scratch_ / "programdata");
  fs::create_directories(scratch_ / "temp");
  ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
  ::setenv("TMPDIR", (scratch_ / "temp").c_str(), 1);
  ::unsetenv("KOBRETHUN_WSL_DISTRO");

  // The feed serves HTTPS with a test certificate, so the installer is given the test CA; the 10
  // ms poll and restart pauses keep tests fast.
  settings_.config.extra_ca_pem = test_ca_pem();
  settings_.config.image_feed_base = feed_.url("/feed/");
  settings_.wsl_poll = 10ms;
  settings_.restart_pause = 10ms;
  bundle_files_ = scratch_ / "bundle-files";
  base_url_ = mirror_.url("/bundle/");
}

// Both servers stop before the scratch tree is removed, since the mirror serves files from inside
// it; removal errors are ignored.
InstallTest::~InstallTest() {
  feed_.stop();
  mirror_.stop();
  std::error_code ec;
  fs::remove_all(scratch_, ec);
  // The next run in this process must not inherit a temporary directory that is gone.
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// With no digest given, the file's real SHA-256 is published in upper case, so the installer's
// comparison has to ignore case; value() throws if hashing fails.
void InstallTest::serve_image(const fs::path& image, std::optional<std::string> published) {
  if (!published) {
    published = sha256_file_hex(image).value();
    for (char& c : *published)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  feed_.serve("/feed/resolute-wsl-amd64.wsl", Body::file(image));
  // The list names another file on its first line, so the installer must find the amd64 entry by
  // name rather than take the first line.
  feed_.serve("/feed/SHA256SUMS", Body::bytes(std::string(64, '0') + " *resolute-wsl-arm64.wsl\n" +
                                              *published + " *resolute-wsl-amd64.wsl\n"));
}

// On failure ASSERT_TRUE returns from this function, so nothing is served when the bundle cannot
// be made.
void InstallTest::serve_bundle(simhost::BundleSpec recipe) {
  ASSERT_TRUE(simhost::make_bundle(recipe, bundle_files_).has_value());
  mirror_.serve_directory("/bundle/", bundle_files_);
}

void InstallTest::serve_large_bundle() {
  simhost::BundleSpec recipe;
  recipe.tree = scratch_ / "large-tree";
  ASSERT_TRUE(simhost::write_default_tree(recipe.tree));
  // Noise does not compress, so the tarball keeps about its size.
  std::mt19937 noise(7);
  // The fixed seed makes the noise, and so the tarball's size, the same on every run.
  std::string bytes(700000, '\0');
  for (char& c : bytes)
    c = static_cast<char>(noise());
  write_file(recipe.tree / "kobrethun-1.3.5" / "noise", bytes);
  serve_bundle(recipe);
  const auto size = fs::file_size(bundle_files_ / "kobrethun-1.3.5.tar.gz");
  // More than two steps yields several progress updates, and a non-zero remainder means the last
  // update falls between two step boundaries.
  ASSERT_TRUE(size > 2 * PROGRESS_STEP && size % PROGRESS_STEP != 0) << size;
}

// Registers a stopped distribution at the expected location and writes its setup record, so the
// run meets an existing install.
void InstallTest::add_installed_runtime() {
  host_.add_distro(std::string(DISTRO_NAME), "Stopped", distro_location_dir());
  ASSERT_TRUE(write_setup_json(setup_json_path(),
                               {"1.3.5", "kobrethun-ubuntu", "old", "2020-01-01T00:00:00Z"}));
}

EngineResult<void> InstallTest::run() {
  // Each event is stored before on_event_ runs, so a hook that reads events_ already sees the
  // current one.
  const ProgressSink sink = [this](const ProgressEvent& event) {
    events_.push_back(event);
    if (on_event_)
      on_event_(event);
  };
  return run_install(sink, cancel_, base_url_, settings_);
}

fs::path InstallTest::work_dir() const {
  return temp_work_dir("bundle");
}
fs::path InstallTest::image_path() const {
  return work_dir() / "resolute-wsl-amd64.wsl";
}
fs::path InstallTest::bundle_root() const {
  return extraction_dir() / "kobrethun-1.3.5";
}

std::vector<std::string> InstallTest::event_lines() const {
  std::vector<std::string> lines;
  // The file whose transfer the last line shows, if it shows one.
  std::optional<std::string> in_transfer;
  for (const auto& event : events_) {
    const auto* download = event.get_if<ProgressEvent::Download>();
    // A download event with no total and nothing received counts as opening the file, not as a
    // transfer.
    const bool transfer = download != nullptr && (download->total || download->received != 0);
    std::string line;
    if (transfer) {
      line = transfer_line(*download);
      // A transfer for the same file as the previous line overwrites it: "transfer 0/100" and then
      // 50/100 for one file leave a single "transfer 50/100".
      if (in_transfer == download->file) {
        lines.back() = line;
        continue;
      }
    } else if (download != nullptr) {
      line = "open";
    } else if (event.is<ProgressEvent::Verifying>()) {
      line = "verifying";
    } else if (event.is<ProgressEvent::Importing>()) {
      line = "importing";
    } else if (event.is<ProgressEvent::FirstBoot>()) {
      line = "first-boot";
    } else if (const auto* step = event.get_if<ProgressEvent::ProvisionStep>()) {
      line = "step " + std::to_string(step->index) + "/" + std::to_string(step->total) + " " +
             step->name;
    } else if (event.is<ProgressEvent::Done>()) {
      line = "done";
    } else {
      // Any event not matched above is taken to be Failed.
      line = "failed: " + event.get_if<ProgressEvent::Failed>()->message;
    }
    // Any line that is not a transfer ends the run, so a later transfer of the same file starts a
    // new line.
    in_transfer = transfer ? std::optional(download->file) : std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> InstallTest::call_lines() const {
  std::vector<std::string> lines;
  for (const auto& call : host_.calls())
    lines.push_back(join_call(call));
  return lines;
}

// Creates parent directories and truncates any existing file before writing.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string file_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keys are paths relative to `dir` and the map keeps them sorted, so two trees compare entry by
// entry. Symlinks are tested first because is_directory follows the link, and the iterator does
// not descend through directory links.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name] = "(directory)";
    else
      tree[name] = file_text_of(entry.path());
  }
  return tree;
}

std::string error_text(const EngineResult<void>& result) {
  return result ? std::string("(succeeded)") : engine_error_message(result.error());
}

}  // namespace kobrethun::testing
