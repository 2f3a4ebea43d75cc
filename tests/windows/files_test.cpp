// winsock2.h must come before anything that includes windows.h.
#include <winsock2.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/environment.hpp"
#include "platform/loopback_probe.hpp"
#include "platform/private_directory.hpp"
#include "platform/process.hpp"
#include "platform/remove_tree.hpp"
#include "platform/unique_handle.hpp"
#include "runtime_installer/setup/setup_record.hpp"
#include "runtime_installer/setup/state_paths.hpp"
#include "win_support.hpp"

namespace kobrethun {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// A name no ANSI code page holds whole: Latin, Greek and a symbol outside the BMP.
const std::wstring WIDE_NAME = L"D\u00E4t\u00E4 \u03A9 \U0001F600";

// Keeps a file open without delete sharing, as another program would, until it is destroyed.
class HeldFile {
 public:
  // Starts the child program in "hold" mode with the file's UTF-8 path. The child opens the file
  // sharing only reads, prints "held\n" or "failed\n" and then sleeps forever. A failed spawn
  // returns early with held_ still false.
  explicit HeldFile(const fs::path& file)
      : process_(platform::Process::spawn(platform::SpawnOptions(
            testing::utf8(testing::child_exe()), {"hold", testing::utf8(file)}))) {
    if (!process_)
      return;
    char buffer[16];
    // One read is taken as the child's whole answer: held_ becomes true only when that read brings
    // exactly the five bytes "held\n". The 16-byte buffer is large enough for either answer.
    const auto n = process_->stdout_pipe().read_some(buffer);
    held_ = n && std::string(buffer, *n) == "held\n";
  }
  bool held() const { return held_; }
  // Ends the child, which closes its handle on the file. Waiting makes sure the process is gone
  // before the test touches the file again. After a failed spawn this does nothing.
  void release() {
    if (process_)
      process_->terminate(), process_->wait();
  }

 private:
  // Holds either the running child or the error from spawning it; the error case leaves held_
  // false.
  std::expected<platform::Process, std::error_code> process_;
  bool held_ = false;
};

TEST(WinEnvironment, ProgramDataIsReadAsUtf16AndKeptWide) {
  ScratchDir dir;
  const fs::path data = dir.path() / WIDE_NAME;
  {
    // Points PROGRAMDATA at a wide-named directory for this block only, so that every path derived
    // from it must survive without passing through an ANSI code page.
    ScopedEnv env(L"PROGRAMDATA", data.wstring());
    // The paths are compared as wide strings, so a character lost in a narrow conversion would
    // show as a mismatch.
    EXPECT_EQ(state_root().wstring(), (data / L"kobrethun").wstring());
    EXPECT_EQ(setup_json_path().wstring(), (data / L"kobrethun" / L"setup.json").wstring());
    // The same value read back through the narrow interface comes out as UTF-8 text, not as the
    // wide form.
    EXPECT_EQ(platform::env_var("PROGRAMDATA"), testing::utf8(data));

    // The record lands in the directory of exactly that name and reads back.
    const SetupJson record{"1.3.5", "kobrethun-ubuntu", "abc", "2026-12-17T03:00:00Z"};
    ASSERT_TRUE(write_setup_json(setup_json_path(), record).has_value());
    EXPECT_NE(::GetFileAttributesW((data / L"kobrethun" / L"setup.json").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_setup_json(setup_json_path()), record);
  }
  {
    // Passing nullopt removes the variable, and the state path then falls back to the fixed
    // C:\ProgramData location.
    ScopedEnv env(L"PROGRAMDATA", std::nullopt);
    EXPECT_EQ(setup_json_path().wstring(), L"C:\\ProgramData\\kobrethun\\setup.json");
  }
  {
    // An unpaired surrogate is not valid Unicode: the default stands.
    ScopedEnv env(L"PROGRAMDATA", std::wstring(L"D:\\bad\xD800"));
    // Both readers refuse the value outright rather than handing back a mangled path.
    EXPECT_EQ(platform::env_var("PROGRAMDATA"), std::nullopt);
    EXPECT_EQ(platform::env_path("PROGRAMDATA"), std::nullopt);
    EXPECT_EQ(state_root().wstring(), L"C:\\ProgramData\\kobrethun");
  }
}

TEST(WinEnvironment, TemporaryDirectoryAndWorkDirectories) {
  ScratchDir dir;
  const fs::path tmp = dir.path() / WIDE_NAME;
  fs::create_directories(tmp);
  ScopedEnv env(L"TMP", tmp.wstring());
  // The system query returns the folder with a separator at its end.
  EXPECT_EQ(platform::temp_directory().wstring(), tmp.wstring() + L"\\");
  // The work directory is the temp directory followed by "kobrethun-setup-", the name, '-' and the
  // process id. For process 1234 that gives "...\kobrethun-setup-bundle-1234".
  EXPECT_EQ(temp_work_dir("bundle").wstring(), tmp.wstring() + L"\\kobrethun-setup-bundle-" +
                                                   std::to_wstring(::GetCurrentProcessId()));
  EXPECT_EQ(platform::process_id(), ::GetCurrentProcessId());
}

TEST(WinFiles, FlushedWriteAndReplacingRename) {
  ScratchDir dir;
  const fs::path record = dir.path() / L"setup.json";
  // This is the temporary name that write_setup_json uses too, which is why the later test can
  // check that it is gone.
  const fs::path temp = dir.path() / L"setup.kobrethun-setup-tmp";
  testing::write_file(record, "old");
  ASSERT_TRUE(platform::write_file_flushed(temp, "new record").has_value());
  // The rename replaces the existing record and consumes the temporary file, as the check on the
  // next lines shows.
  ASSERT_TRUE(platform::replace_file(temp, record).has_value());
  EXPECT_EQ(testing::read_file(record), "new record");
  EXPECT_FALSE(fs::exists(temp));

  // A record another program holds open cannot be replaced; the old one stays whole.
  ASSERT_TRUE(platform::write_file_flushed(temp, "newer").has_value());
  HeldFile holder(record);
  ASSERT_TRUE(holder.held());
  // Renaming over a file open without delete sharing fails. The temporary file stays, which is why
  // the same temp is used again after release.
  EXPECT_FALSE(platform::replace_file(temp, record).has_value());
  EXPECT_EQ(testing::read_file(record), "new record");
  holder.release();
  EXPECT_TRUE(platform::replace_file(temp, record).has_value());
  EXPECT_EQ(testing::read_file(record), "newer");
}

TEST(WinFiles, SetupRecordWriteFailsWhileTheRecordIsHeldAndKeepsIt) {
  ScratchDir dir;
  const fs::path record = dir.path() / L"setup.json";
  const SetupJson first{"1.3.5", "kobrethun-ubuntu", "one", "2026-12-17T03:00:00Z"};
  const SetupJson second{"1.3.5", "kobrethun-ubuntu", "two", "2026-12-17T04:00:00Z"};
  ASSERT_TRUE(write_setup_json(record, first).has_value());
  {
    HeldFile holder(record);
    ASSERT_TRUE(holder.held());
    const auto written = write_setup_json(record, second);
    ASSERT_FALSE(written.has_value());
    // std::get throws if the error holds some other alternative, and that also fails the test. The
    // detail names the final rename as the step that failed.
    EXPECT_EQ(std::get<EngineError::State>(written.error().value).detail,
              "the setup state file cannot be finalized");
    // A failed write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir.path() / L"setup.kobrethun-setup-tmp"));
    // The holder is released inside the block, so the write after it finds the record free.
    holder.release();
  }
  EXPECT_EQ(read_setup_json(record), first);
  ASSERT_TRUE(write_setup_json(record, second).has_value());
  EXPECT_EQ(read_setup_json(record), second);
}

TEST(WinFiles, CreateOrTruncateTakesOnlyRegularFiles) {
  ScratchDir dir;
  const fs::path log = dir.path() / L"provisioner.log";
  // A missing file is created; the next call, on a file that now has content, empties it.
  EXPECT_TRUE(platform::create_or_truncate_regular_file(log).has_value());
  testing::write_file(log, "earlier run");
  EXPECT_TRUE(platform::create_or_truncate_regular_file(log).has_value());
  EXPECT_EQ(fs::file_size(log), 0u);
  fs::create_directory(dir.path() / L"dir");
  // A directory at that name is refused rather than opened.
  EXPECT_FALSE(platform::create_or_truncate_regular_file(dir.path() / L"dir").has_value());
}

// The SID of this process's user, as text.
std::wstring user_sid_text() {
  // The token's TokenUser record is read into a fixed 256-byte buffer, and its SID is turned into
  // the text form that the SDDL strings in these tests embed. None of the calls is checked.
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  const platform::win32::UniqueHandle token(raw);
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                        &size);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  // The text is copied into a wstring before LocalFree releases the system-allocated buffer.
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

// Puts a security descriptor given in SDDL on an existing directory.
bool set_security(const fs::path& dir, const std::wstring& sddl, SECURITY_INFORMATION what) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // `what` picks which parts of the parsed descriptor are applied, so an owner-only SDDL string
  // can be paired with OWNER_SECURITY_INFORMATION alone.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return false;
  // The descriptor is freed whether or not applying it succeeded.
  const bool ok = ::SetFileSecurityW(dir.c_str(), what, sd) != FALSE;
  ::LocalFree(sd);
  return ok;
}

// Renders only the owner and the DACL, so the group and the SACL never enter comparisons. On
// failure it returns an empty string, which matches no expected value.
std::wstring sddl_of(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr))
    return {};
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

// The owner and DACL that are on the disk, as SDDL.
std::wstring security_of(const fs::path& dir) {
  // Reads what the file system actually kept rather than what was asked for. The tests use this to
  // notice when a setting was silently dropped.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  std::wstring out = sddl_of(sd);
  ::LocalFree(sd);
  return out;
}

TEST(WinPrivateDirectory, CreatesForTheUserAloneAndJudgesWhatIsThere) {
  using platform::PrivateDirectoryProblem;
  ScratchDir scratch;
  const fs::path dir = scratch.path() / WIDE_NAME / L"work";
  // The directory named by WIDE_NAME does not exist yet, so this call also has to bring the
  // missing parent into being.
  ASSERT_TRUE(platform::ensure_private_directory(dir).has_value());

  // Owner: the user; the DACL is protected and grants the user, SYSTEM and the Administrators.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring sddl = sddl_of(sd);
  ::LocalFree(sd);
  const std::wstring user = user_sid_text();
  if (testing::under_wine()) {
    // Wine keeps no DACL on a file: it derives one from the Unix mode (the user, and SYSTEM
    // besides), whatever was set.
    EXPECT_EQ(sddl, L"O:" + user + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")");
  } else {
    // "P" marks the DACL as protected, so nothing is inherited from above. OICI passes each grant
    // on to the files and folders made inside.
    EXPECT_EQ(sddl, L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }

  // What we made passes the check on the next call.
  EXPECT_TRUE(platform::ensure_private_directory(dir).has_value());

  // Everyone may add files: open to others.
  ASSERT_TRUE(set_security(dir, L"D:P(A;OICI;FA;;;" + user + L")(A;;0x100002;;;WD)",
                           DACL_SECURITY_INFORMATION));
  // Without MakePrivate, an existing directory is only judged, not repaired.
  auto judged = platform::ensure_private_directory(dir);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().problem, PrivateDirectoryProblem::OpenToOthers);

  // SYSTEM and the Administrators may write: they can do anything here anyway.
  ASSERT_TRUE(set_security(dir, L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                           DACL_SECURITY_INFORMATION));
  // Full access for SYSTEM and the Administrators does not count as open, so the same check now
  // passes.
  EXPECT_TRUE(platform::ensure_private_directory(dir).has_value());

  // A file of that name.
  const fs::path file = scratch.path() / L"file";
  testing::write_file(file, "x");
  // A regular file at the path is reported as NotADirectory rather than being replaced.
  judged = platform::ensure_private_directory(file);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().problem, PrivateDirectoryProblem::NotADirectory);

  // No DACL at all grants everyone everything.
  ASSERT_TRUE(set_security(dir, L"D:NO_ACCESS_CONTROL", DACL_SECURITY_INFORMATION));
  // The descriptor is read back from the disk, because the file system may have replaced the null
  // DACL with rights derived from a mode. The checks above have already run when the test skips.
  if (security_of(dir).find(L"D:NO_ACCESS_CONTROL") == std::wstring::npos)
    GTEST_SKIP() << "this file system keeps no null DACL (Wine keeps what a Unix mode holds)";
  judged = platform::ensure_private_directory(dir);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().problem, PrivateDirectoryProblem::OpenToOthers);
}

TEST(WinPrivateDirectory, AnotherOwnerIsRefused) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / L"theirs";
  fs::create_directory(dir);
  // Giving the directory to SYSTEM needs the restore privilege. Reading the owner back catches a
  // call that reported success but left the owner unchanged.
  if (!set_security(dir, L"O:SY", OWNER_SECURITY_INFORMATION) ||
      security_of(dir).find(L"O:SY") == std::wstring::npos)
    GTEST_SKIP() << "cannot give a directory away here (no restore privilege, or Wine)";
  const auto judged = platform::ensure_private_directory(dir);
  ASSERT_FALSE(judged.has_value());
  // The rights here are the defaults the test process got when it made the directory; only the
  // owner differs, and that alone is refused.
  EXPECT_EQ(judged.error().problem, platform::PrivateDirectoryProblem::ForeignOwner);
}

// A symbolic link, where this system makes real ones (Wine's CreateSymbolicLinkW makes none).
bool make_link(const fs::path& link, const fs::path& target, DWORD flags = 0) {
  // The flag lets an unelevated process make the link where the system allows it.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return false;
  // Success of the call is not taken on trust: only the reparse-point attribute on the new name
  // shows that a real link exists.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(WinPrivateDirectory, MakePrivateClosesADirectoryOfOursButNeverALink) {
  using platform::ExistingDirectory;
  ScratchDir scratch;
  const fs::path fresh = scratch.path() / L"fresh";
  // A freshly made private directory supplies the reference rights that the repaired one must
  // match.
  ASSERT_TRUE(platform::ensure_private_directory(fresh).has_value());
  // As ProgramData hands down: everyone may add files and folders.
  const std::wstring open = L"D:(A;OICI;FA;;;" + user_sid_text() + L")(A;OICI;0x100006;;;WD)";
  const fs::path root = scratch.path() / WIDE_NAME / L"kobrethun";
  fs::create_directories(root);
  ASSERT_TRUE(set_security(root, open, DACL_SECURITY_INFORMATION));
  // The open DACL carries no "P", so it is unprotected, and the plain check refuses it.
  ASSERT_FALSE(platform::ensure_private_directory(root).has_value()) << "open to others";

  // MakePrivate rewrites our own existing directory to exactly the rights of a new one, and after
  // that it passes the plain check.
  ASSERT_TRUE(platform::ensure_private_directory(root, ExistingDirectory::MakePrivate).has_value());
  EXPECT_EQ(security_of(root), security_of(fresh)) << "the rights of a new private directory";
  EXPECT_TRUE(platform::ensure_private_directory(root).has_value());
  EXPECT_TRUE(platform::is_own_directory(root));

  const fs::path file = scratch.path() / L"file";
  testing::write_file(file, "x");
  // Even with MakePrivate, a file is refused and not converted.
  const auto judged = platform::ensure_private_directory(file, ExistingDirectory::MakePrivate);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().problem, platform::PrivateDirectoryProblem::NotADirectory);
  EXPECT_FALSE(platform::is_own_directory(file));
  // A path that does not exist is not counted as our own directory.
  EXPECT_FALSE(platform::is_own_directory(scratch.path() / L"missing"));

  const fs::path target = scratch.path() / L"target";
  fs::create_directory(target);
  // The target gets open rights first, so a MakePrivate that followed the link would visibly
  // change them. The last check compares them.
  ASSERT_TRUE(set_security(target, open, DACL_SECURITY_INFORMATION));
  const std::wstring target_rights = security_of(target);
  const fs::path link = scratch.path() / L"link";
  if (!make_link(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no directory links here";
  const auto refused = platform::ensure_private_directory(link, ExistingDirectory::MakePrivate);
  ASSERT_FALSE(refused.has_value());
  // A directory link is reported as NotADirectory and is never followed.
  EXPECT_EQ(refused.error().problem, platform::PrivateDirectoryProblem::NotADirectory);
  EXPECT_FALSE(platform::is_own_directory(link));
  EXPECT_EQ(security_of(target), target_rights) << "a link's target keeps its rights";
}

TEST(WinPrivateDirectory, ANewOneOnlyWhereNothingIsAndTrustOnlyWhereNobodyElseMayAdd) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / WIDE_NAME;
  // create_private_directory only makes a new directory; the second call, over the one now there,
  // fails.
  ASSERT_TRUE(platform::create_private_directory(dir).has_value());
  EXPECT_FALSE(platform::create_private_directory(dir).has_value()) << "never over what is there";
  const fs::path made = scratch.path() / L"made";
  ASSERT_TRUE(platform::ensure_private_directory(made).has_value());
  // Both ways of making a private directory produce identical owner and DACL.
  EXPECT_EQ(security_of(dir), security_of(made)) << "the rights of a new private directory";
  const fs::path file = dir / L"file";
  testing::write_file(file, "x");

  EXPECT_TRUE(platform::is_trusted_directory(dir));
  EXPECT_TRUE(platform::is_trusted_file(file));
  // Each check accepts only its own kind, and a missing name is never trusted.
  EXPECT_FALSE(platform::is_trusted_file(dir));
  EXPECT_FALSE(platform::is_trusted_directory(file));
  EXPECT_FALSE(platform::is_trusted_file(dir / L"missing"));
  if (make_link(dir / L"link", file)) {
    // A link to a trusted file is itself not trusted.
    EXPECT_FALSE(platform::is_trusted_file(dir / L"link"));
  }

  // As ProgramData hands down: everyone may add files and folders.
  const std::wstring user = user_sid_text();
  ASSERT_TRUE(set_security(dir, L"D:(A;OICI;FA;;;" + user + L")(A;OICI;0x100006;;;WD)",
                           DACL_SECURITY_INFORMATION));
  // An unprotected DACL that lets Everyone add entries makes the directory untrusted.
  EXPECT_FALSE(platform::is_trusted_directory(dir));
  // SYSTEM and the Administrators may: they can do anything here anyway.
  ASSERT_TRUE(set_security(dir, L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                           DACL_SECURITY_INFORMATION));
  EXPECT_TRUE(platform::is_trusted_directory(dir));
}

TEST(WinFiles, AFlushedFileIsMadeAfreshNeverThroughALinkOrAnotherName) {
  ScratchDir dir;
  const fs::path victim = dir.path() / L"victim";
  testing::write_file(victim, "precious");
  const fs::path hard = dir.path() / L"hard.kobrethun-setup-tmp";
  // The hard link shares the victim's data, so writing through that name would overwrite
  // "precious".
  ASSERT_TRUE(::CreateHardLinkW(hard.c_str(), victim.c_str(), nullptr));
  std::vector<fs::path> planted = {hard};
  const fs::path soft = dir.path() / L"soft.kobrethun-setup-tmp";
  if (make_link(soft, victim))
    planted.push_back(soft);
  for (const fs::path& temp : planted) {
    // write_file_flushed puts a new file at the name instead of opening what is there. That leaves
    // a plain file without a reparse point, owned by the user, while the victim is untouched.
    ASSERT_TRUE(platform::write_file_flushed(temp, "record").has_value()) << testing::utf8(temp);
    EXPECT_EQ(::GetFileAttributesW(temp.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(testing::read_file(temp), "record");
    // rfind with position 0 is a prefix test: the SDDL must start with the user as owner, directly
    // followed by the DACL.
    EXPECT_EQ(security_of(temp).rfind(L"O:" + user_sid_text() + L"D:", 0), 0u) << "the user's";
  }
  EXPECT_EQ(testing::read_file(victim), "precious");

  const fs::path occupied = dir.path() / L"dir.kobrethun-setup-tmp";
  fs::create_directory(occupied);
  // A directory at the name is not replaced, and it is still a directory afterwards.
  EXPECT_FALSE(platform::write_file_flushed(occupied, "record").has_value());
  EXPECT_TRUE(fs::is_directory(occupied));
}

TEST(WinFiles, OnlyARegularFileOfOursIsRead) {
  ScratchDir dir;
  const fs::path record = dir.path() / L"setup.json";
  ASSERT_TRUE(platform::write_file_flushed(record, "record").has_value());
  // A file this process made is read; a directory, a missing name and a link are each refused.
  EXPECT_EQ(platform::read_own_file(record), "record");
  EXPECT_FALSE(platform::read_own_file(dir.path()).has_value());
  EXPECT_FALSE(platform::read_own_file(dir.path() / L"missing").has_value());
  if (make_link(dir.path() / L"link.json", record)) {
    EXPECT_FALSE(platform::read_own_file(dir.path() / L"link.json").has_value());
  }
  if (!set_security(record, L"O:SY", OWNER_SECURITY_INFORMATION) ||
      security_of(record).find(L"O:SY") == std::wstring::npos)
    GTEST_SKIP() << "cannot give a file away here (no restore privilege, or Wine)";
  // A file owned by SYSTEM fails with operation_not_permitted in particular, not with some generic
  // error.
  EXPECT_EQ(platform::read_own_file(record).error(), std::errc::operation_not_permitted);
}

TEST(WinStateRoot, IsMadePrivateAndAFolderBelowItThatIsAFileOrLinkIsRefused) {
  ScratchDir scratch;
  ScopedEnv env(L"PROGRAMDATA", (scratch.path() / WIDE_NAME).wstring());
  const fs::path root = state_root();
  // The nested folders start with default rights, and then "wsl" is opened to Everyone.
  fs::create_directories(root / L"wsl" / L"ubuntu");
  ASSERT_TRUE(set_security(root / L"wsl",
                           L"D:(A;OICI;FA;;;" + user_sid_text() + L")(A;OICI;0x100006;;;WD)",
                           DACL_SECURITY_INFORMATION));
  // Making the root private also makes the open "wsl" folder below it private, as the next two
  // checks show.
  ASSERT_TRUE(make_private_state_root().has_value());
  EXPECT_TRUE(platform::ensure_private_directory(root).has_value());
  EXPECT_TRUE(platform::ensure_private_directory(root / L"wsl").has_value());

  // A file stands in for a folder the install writes into; so may a link where links exist.
  testing::write_file(root / L"bundle", "in the way");
  // A regular file where a state folder is expected makes the call fail.
  auto refused = make_private_state_root();
  ASSERT_FALSE(refused.has_value());
  // The exact message carries the path as UTF-8, and the link case below produces the same text.
  EXPECT_EQ(engine_error_message(refused.error()),
            "setup state: the state directory " + testing::utf8(root / L"bundle") +
                " is in the way as a link or a file; remove it and try again");
  // Removing the file leaves the link as the only obstacle for the second attempt.
  fs::remove(root / L"bundle");
  const fs::path elsewhere = scratch.path() / L"elsewhere";
  fs::create_directory(elsewhere);
  if (!make_link(root / L"bundle", elsewhere, SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no directory links here";
  refused = make_private_state_root();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_message(refused.error()),
            "setup state: the state directory " + testing::utf8(root / L"bundle") +
                " is in the way as a link or a file; remove it and try again");
}

// Runs remove_tree on another thread; a walk that never ends fails the run at once.
std::error_code remove_tree_within(const fs::path& path, std::chrono::seconds limit) {
  // The lambda captures the path by value, so the thread does not depend on the caller's frame.
  auto removal = std::async(std::launch::async, [path] {
    std::error_code ec;
    platform::remove_tree(path, ec);
    return ec;
  });
  // A future from std::async blocks in its destructor until the thread ends. A walk that never
  // ends would therefore hang the run, so the whole process is ended instead.
  if (removal.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "removing " << testing::utf8(path) << " did not end";
    ::TerminateProcess(::GetCurrentProcess(), 1);  // the walking thread cannot be stopped
  }
  return removal.get();
}

TEST(WinRemoveTree, RemovesATreeWithAReadOnlyFileAndCountsWhatIsGoneAsRemoved) {
  ScratchDir scratch;
  const fs::path tree = scratch.path() / WIDE_NAME;
  testing::write_file(tree / L"a" / L"b" / L"file", "x");
  testing::write_file(tree / L"top", "y");
  // The read-only attribute makes a plain delete of "top" fail, so success shows that remove_tree
  // deals with it.
  ASSERT_TRUE(::SetFileAttributesW((tree / L"top").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(remove_tree_within(tree, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(tree));
  // Calling it again on the tree that is now gone returns no error.
  EXPECT_FALSE(remove_tree_within(tree, std::chrono::seconds(10))) << "nothing there is no error";
}

TEST(WinRemoveTree, AFileWhoseDeletionIsPendingEndsTheWalk) {
  // Another handle with delete sharing keeps a deleted file's name in its folder until it
  // closes: the walk meets a name that is there, then one that is not.
  ScratchDir scratch;
  const fs::path tree = scratch.path() / L"tree";
  const fs::path file = tree / L"log" / L"provisioner.log";
  testing::write_file(file, "log");
  platform::win32::UniqueHandle open(::CreateFileW(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(open);
  (void)remove_tree_within(tree, std::chrono::seconds(10));  // refused or done, but it ends
  open.reset();
  // Once the handle is closed, the pending name disappears and removal completes.
  EXPECT_FALSE(remove_tree_within(tree, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(tree));
}

TEST(WinRemoveTree, ALinkToAFolderIsRemovedAndNotEntered) {
  ScratchDir scratch;
  const fs::path outside = scratch.path() / L"outside";
  testing::write_file(outside / L"keep", "kept");
  const fs::path tree = scratch.path() / L"tree";
  fs::create_directories(tree);
  // The link is created directly rather than through make_link, so that a failure can report the
  // error code when the test skips.
  if (!::CreateSymbolicLinkW(
          (tree / L"link").c_str(), outside.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory links here (error " << ::GetLastError() << ")";
  }
  EXPECT_FALSE(remove_tree_within(tree, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(tree));
  // The file in the link's target survives, so the link was removed without being entered.
  EXPECT_EQ(testing::read_file(outside / L"keep"), "kept");
}

TEST(WinPurge, RetriesAFileHeldOpenAndKeepsItWhenItStaysHeld) {
  ScratchDir scratch;
  ScopedEnv env(L"PROGRAMDATA", (scratch.path() / WIDE_NAME).wstring());
  const fs::path root = state_root();
  testing::write_file(root / L"setup.kobrethun-setup-tmp", "stale");
  testing::write_file(root / L"bundle" / L"1.3.5" / L"x", "extracted");
  const fs::path disk = root / L"wsl" / L"ubuntu" / L"ext4.vhdx";
  testing::write_file(disk, "disk");

  HeldFile holder(disk);
  ASSERT_TRUE(holder.held());
  int pauses = 0;
  // purge_state_dir is handed a callback for each pause between attempts instead of sleeping. The
  // test checks that each pause asks for 5 seconds and counts the pauses.
  purge_state_dir([&](std::chrono::nanoseconds pause) {
    EXPECT_EQ(pause, std::chrono::seconds(5));
    ++pauses;
  });
  // While the disk stays held, all three attempts fail on it. The other entries are removed, and
  // the root stays because it is not empty.
  EXPECT_EQ(pauses, 2) << "three attempts, a pause between each";
  EXPECT_TRUE(fs::exists(disk));
  EXPECT_TRUE(fs::exists(root)) << "an entry was left, so the root stays";
  EXPECT_FALSE(fs::exists(root / L"bundle"));
  EXPECT_FALSE(fs::exists(root / L"setup.kobrethun-setup-tmp"));

  // Freed during the pause, the file goes on the next attempt and the root with it.
  pauses = 0;
  // Releasing the holder in the first pause lets the second attempt remove the disk and then the
  // root, so only one pause occurs.
  purge_state_dir([&](std::chrono::nanoseconds) {
    if (pauses++ == 0)
      holder.release();
  });
  EXPECT_EQ(pauses, 1);
  EXPECT_FALSE(fs::exists(root));
}

TEST(WinLoopback, ProbeSeesAListenerAndNotAClosedPort) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // The zero port in addr asks for an ephemeral port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ::ntohs(addr.sin_port);
  // A listening socket completes connections into its backlog without accept being called, so the
  // probe succeeds.
  EXPECT_TRUE(platform::loopback_accepts(port, std::chrono::seconds(2)));
  ::closesocket(listener);
  // Once the listener is closed, nothing accepts on the port, so the probe reports false within
  // its limit.
  EXPECT_FALSE(platform::loopback_accepts(port, std::chrono::seconds(2)));
  ::WSACleanup();
}

}  // namespace
}  // namespace kobrethun
