#pragma once

#include "runtime_installer/flow/install_sequence.hpp"
#include "runtime_installer/progress.hpp"
#include "simhost/bundle_maker.hpp"
#include "simhost/testing/sim_host.hpp"
#include "test_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kobrethun::testing {

// The image the feed serves in a full install: just over the size floor, sparse, made once in
// the build tree and shared by every test process.
const std::filesystem::path& large_image();
// A sparse file of `size` bytes (instant to make, quick to hash).
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// One install against a simulated Windows host, an HTTPS image feed and an HTTP bundle mirror,
// with the state root and the temporary directory in a scratch directory of its own.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest();
  ~InstallTest() override;

  // Serves the image and a feed checksum list naming it with `published` (default: its real
  // digest, in capitals).
  void serve_image(const std::filesystem::path& image,
                   std::optional<std::string> published = std::nullopt);
  // Makes the five bundle files with the recipe and serves them below "/bundle/".
  void serve_bundle(simhost::BundleSpec recipe = {});
  // serve_bundle with a tarball that spans several progress steps and ends between two.
  void serve_large_bundle();
  // A distribution imported and provisioned earlier, with its setup record.
  void add_installed_runtime();

  EngineResult<void> run();

  std::filesystem::path root() const { return scratch_ / "programdata" / "kobrethun"; }
  std::filesystem::path work_dir() const;
  std::filesystem::path image_path() const;
  std::filesystem::path bundle_root() const;

  // Each event as one short line; runs of one file's transfer events collapse into their last.
  std::vector<std::string> event_lines() const;
  // The simulated host's calls as "program arg arg ...".
  std::vector<std::string> call_lines() const;

  std::filesystem::path scratch_;
  simhost::SimHost host_;
  TestHttpServer feed_{TestHttpServer::Scheme::Https};
  TestHttpServer mirror_{TestHttpServer::Scheme::Http};
  std::filesystem::path bundle_files_;
  InstallSettings settings_;
  std::atomic<bool> cancel_{false};
  std::vector<ProgressEvent> events_;
  // Called after each event is recorded; tests use it to act at a given moment.
  std::function<void(const ProgressEvent&)> on_event_;
  std::string base_url_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string file_text_of(const std::filesystem::path& path);
// Every entry below `dir` with its content, links as their targets, never followed.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);

// The error text of a failed run, or a note when it succeeded.
std::string error_text(const EngineResult<void>& result);

}  // namespace kobrethun::testing
