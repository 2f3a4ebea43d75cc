// The stand-in for wsl.exe. Distribution commands run on the host itself: the simulated
// distribution shares the host's file system.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "context.hpp"

namespace kobrethun::simhost {

namespace {

// Printed for every verb when the scenario's "wsl" key is "missing"; the failure lambda in
// wsl_main puts it on stdout for the status and list queries and on stderr for the rest, with exit
// code 1 either way.
const char* const NOT_INSTALLED =
    "The Windows Subsystem for Linux is not installed. You can install by running "
    "'wsl.exe --install'.\r\nFor more information please visit https://aka.ms/wslinstall\r\n";

// Used when "wsl" is "not-activated"; list and list-verbose are exempt and still answer from the
// recorded state, while status and every distribution command fail with this text.
const char* const NOT_ACTIVATED =
    "WSL2 is not supported with your current machine configuration.\r\n"
    "Please enable the \"Virtual Machine Platform\" optional component and ensure virtualization "
    "is enabled in the BIOS.\r\n"
    "For information please visit https://aka.ms/enablevirtualization\r\n"
    "Error code: Wsl/Service/CreateInstance/CreateVm/HCS/HCS_E_HYPERV_NOT_INSTALLED\r\n";

// Shared by terminate and start_distro when no registered distribution has the name; start_distro
// is reached by the boot, run and provision verbs.
const char* const NO_SUCH_DISTRO =
    "There is no distribution with the supplied name.\r\n"
    "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n";

const char* const OK = "The operation completed successfully.\r\n";

// Exit code 1 with empty stdout; wsl_main passes the first argument (empty when there is none),
// and import passes the last one it was given.
Response invalid_argument(std::string_view arg) {
  return {1, "",
          "Invalid command line argument: " + std::string(arg) +
              "\r\nPlease use 'wsl.exe --help' to get a list of supported arguments.\r\n"};
}

// Listing of the registered distributions in the real tool's table layout.
std::string verbose_table(const HostState& state) {
  // The name column starts at 4, the width of the "NAME" header, grows to the longest name and
  // then gets four blanks of gap: names "Ubuntu" and "kobrethun" give 9 + 4 = 13.
  std::size_t width = 4;
  for (const auto& d : state.distros)
    width = std::max(width, d.name.size());
  width += 4;
  // Pads with blanks up to n but never cuts, so a value already n or longer comes back unchanged
  // and pushes the next column right instead of losing characters.
  const auto pad = [](std::string s, std::size_t n) {
    s.resize(std::max(n, s.size()), ' ');
    return s;
  };
  // The header starts with two blanks so its columns line up with the rows, which each start with
  // a two-character marker.
  std::string out = "  " + pad("NAME", width) + pad("STATE", 16) + "VERSION\r\n";
  for (std::size_t i = 0; i < state.distros.size(); ++i) {
    const auto& d = state.distros[i];
    // Index 0 is the default distribution, so only the first row gets the "* " marker.
    out += (i == 0 ? "* " : "  ") + pad(d.name, width) + pad(d.state, 16) +
           std::to_string(d.version) + "\r\n";
  }
  return out;
}

Response list(const HostState& state) {
  // An empty registry gives exit code 1 with the explanation on stdout, not stderr; list-verbose
  // falls back to this same answer.
  if (state.distros.empty()) {
    return {1,
            "Windows Subsystem for Linux has no installed distributions.\r\n"
            "You can use 'wsl.exe --list --online' to list available distributions\r\n"
            "and 'wsl.exe --install <Distro>' to install.\r\n",
            ""};
  }
  std::string out = "Windows Subsystem for Linux Distributions:\r\n";
  for (std::size_t i = 0; i < state.distros.size(); ++i) {
    out += state.distros[i].name + (i == 0 ? " (Default)" : "") + "\r\n";
  }
  return {0, out, ""};
}

// Always exit code 0; the default line names the first registered distribution and is left out
// when there is none, while the version line is fixed at 2.
Response status(const HostState& state) {
  std::string out;
  if (!state.distros.empty())
    out += "Default Distribution: " + state.distros.front().name + "\r\n";
  out += "Default Version: 2\r\n";
  return {0, out, ""};
}

// args is the whole command line with "--import" at index 0, so fewer than four words means NAME,
// DIR or IMAGE is missing; classify only yields import for a non-empty list, so back() has an
// element.
Response import(const Context& ctx, const std::vector<std::string>& args) {
  // --import NAME DIR IMAGE [--version N]
  if (args.size() < 4)
    return invalid_argument(args.back());
  const std::string& name = args[1];
  const std::filesystem::path location = path_of(args[2]);
  const std::filesystem::path image = path_of(args[3]);
  int version = 2;
  // Scans from index 4; the i + 1 bound means a trailing "--version" with no value is ignored, a
  // later pair wins over an earlier one, and atoi turns a non-number into 0. "--version 1" gives
  // version 1.
  for (std::size_t i = 4; i + 1 < args.size(); ++i) {
    if (args[i] == "--version")
      version = std::atoi(args[i + 1].c_str());
  }
  const Response exists{1, "",
                        "A distribution with the supplied name already exists. Use --name to "
                        "choose a different name.\r\n"
                        "Error code: Wsl/Service/RegisterDistro/ERROR_ALREADY_EXISTS\r\n"};
  // The scenario can force the name clash before the image is checked, so a missing image does not
  // hide it.
  if (ctx.get("import") == "exists")
    return exists;
  std::error_code ec;
  // The error_code overload keeps a failing status query from throwing; any such failure reads as
  // a missing image.
  if (!std::filesystem::is_regular_file(image, ec)) {
    return {1, "",
            "The system cannot find the file specified.\r\n"
            "Error code: Wsl/Service/RegisterDistro/ERROR_FILE_NOT_FOUND\r\n"};
  }
  // Starts as the success answer; the state update below can replace it with the clash or the path
  // error.
  Response response{0, std::string("Import in progress, this may take a few minutes.\r\n") + OK,
                    ""};
  ctx.update_state([&](HostState& state) {
    // The clash is checked against the state handed to this update, the same state the new entry
    // is pushed onto.
    if (state.find_distro(name) != nullptr) {
      response = exists;
      return;
    }
    // Errors are gathered before the check below: ec from create_directories, and the stream's own
    // failure bit after the write.
    std::filesystem::create_directories(location, ec);
    // trunc replaces any disk file already in that directory; its text only records which image it
    // came from.
    std::ofstream disk(location / "ext4.vhdx", std::ios::trunc);
    disk << "simulated disk imported from " << image.string() << "\n";
    // Returning before push_back leaves the registry unchanged on this failure.
    if (ec || !disk) {
      response = {1, "",
                  "The system cannot find the path specified.\r\n"
                  "Error code: Wsl/Service/RegisterDistro/ERROR_PATH_NOT_FOUND\r\n"};
      return;
    }
    // A new entry starts Stopped and is appended, so it becomes the default only when the registry
    // was empty.
    state.distros.push_back(Distro{name, "Stopped", version, location.string()});
  });
  return response;
}

// Marks the distribution Stopped whatever its state was; an unknown name gives exit code 1 and the
// not-found text on stderr.
Response terminate(const Context& ctx, const std::string& name) {
  Response response{0, OK, ""};
  ctx.update_state([&](HostState& state) {
    Distro* d = state.find_distro(name);
    if (d == nullptr) {
      response = {1, "", NO_SUCH_DISTRO};
      return;
    }
    d->state = "Stopped";
  });
  return response;
}

// Starts the distribution; an error response when it cannot.
std::optional<Response> start_distro(const Context& ctx, const std::string& name) {
  // An empty optional means the distribution was found and is now Running; wsl_main stops only
  // when a value comes back.
  std::optional<Response> failure;
  ctx.update_state([&](HostState& state) {
    Distro* d = state.find_distro(name);
    if (d == nullptr) {
      failure = Response{1, "", NO_SUCH_DISTRO};
      return;
    }
    d->state = "Running";
  });
  return failure;
}

#ifdef _WIN32
// A Windows machine without WSL has no Linux shell to run the command in.
[[noreturn]] void run_in_distro(const std::vector<std::string>&) {
  // A run request ends here with exit code 1 on this build.
  finish({1, "", "simhost: the Windows build has no Linux shell to run commands in\n"});
}

// The distribution sees drive X: under /mnt/x; the way back, for the files it is given.
std::filesystem::path windows_path_of(const std::string& distro_path) {
  // Matches "/mnt/" followed by one drive letter and then the end or a slash: "/mnt/c/tmp/p.sh"
  // becomes "C:\tmp\p.sh", "/mnt/d" becomes "D:\", and "/mnt/cd/x" or "/home/x" pass through
  // unchanged.
  if (distro_path.size() >= 6 && distro_path.starts_with("/mnt/") &&
      (distro_path.size() == 6 || distro_path[6] == '/')) {
    std::string out(1, static_cast<char>(std::toupper(static_cast<unsigned char>(distro_path[5]))));
    out += ":";
    out += distro_path.size() > 6 ? distro_path.substr(6) : "/";
    std::replace(out.begin(), out.end(), '/', '\\');
    return path_of(out);
  }
  return path_of(distro_path);
}
#else
// The command runs as this process; its output is the distribution's and passes through as is.
[[noreturn]] void run_in_distro(const std::vector<std::string>& command) {
  // execvp wants a null-terminated array of char*; the pointers point into command's strings,
  // which live until the exec replaces the process.
  std::vector<char*> argv;
  for (const auto& a : command)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  // execvp returns only when it failed, so reaching this line means the program could not be
  // started; errno still holds the reason.
  finish({1, "", "execvpe(" + command[0] + ") failed: " + std::strerror(errno) + "\n"});
}

#endif

// Sent on stdout with exit code 1 on the first provision run of a "systemd-first" scenario; a
// second run gets past it.
const char* const SYSTEMD_NOT_UP =
    "PROVISION 1/7 Checking systemd...\n"
    "PROVISION-FAILED systemd is not running as PID 1 yet (the distribution booted before "
    "systemd was enabled); restart the distribution and retry\n";

// The bundle's provisioning script, run with bash as the current user (there is no root to
// switch to); its two streams and its exit code are the run's.
[[noreturn]] void provision(const Context& ctx, const std::vector<std::string>& command) {
  // Only a count of zero earlier provision runs triggers the systemd failure, so just the first
  // attempt fails this way and a retry proceeds.
  const int earlier_runs = ctx.count_run("provision");
  if (ctx.get("provision") == "systemd-first" && earlier_runs == 0) {
    finish({1, SYSTEMD_NOT_UP, ""});
  }
  if (auto notice = ctx.get("provision.notice")) {
    // wsl.exe's own words come in its own encoding, ahead of the script's output.
    write_stdout(ctx.get_or("encoding", "utf16le") == "utf16le" ? to_utf16le(*notice) : *notice);
  }
#ifdef _WIN32
  // No bash here: the script must exist where the distribution would find it, and the run
  // answers with the scenario's "provision.stdout", ".stderr" and ".code".
  std::error_code ec;
  // The script path is the distribution's, so it is mapped back to a Windows path first; a missing
  // script answers as bash does, with exit code 127.
  if (!std::filesystem::is_regular_file(windows_path_of(command[0]), ec))
    finish({127, "", "bash: " + command[0] + ": No such file or directory\n"});
  finish(
      ctx.override("provision", {1, "", "simhost: no provision.stdout for the Windows build\n"}));
#else
  // classify only yields provision for a three-word command whose second word is "--src", so
  // indexes 0 to 2 exist: the script, "--src" and its value.
  run_in_distro({"bash", command[0], command[1], command[2]});
#endif
}

// The decoded request: which verb, and for -d the distribution and the command.
struct Request {
  // One of status, list, list-verbose, import, terminate, boot, provision or run.
  std::string verb;
  // Empty for the status and list verbs; for import it is the name argument, or empty when none
  // was given.
  std::string distro;
  // Filled only for -d: the words after "--".
  std::vector<std::string> command;
};

// An argument shape that matches no rule, including extra words after status or list, gives no
// request and so the invalid-argument answer.
std::optional<Request> classify(const std::vector<std::string>& args) {
  if (args.empty())
    return std::nullopt;
  const std::string& first = args[0];
  if (args.size() == 1 && first == "--status")
    return Request{"status", {}, {}};
  if (args.size() == 1 && (first == "--list" || first == "-l"))
    return Request{"list", {}, {}};
  if (args.size() == 2 && (first == "--list" || first == "-l") &&
      (args[1] == "--verbose" || args[1] == "-v"))
    return Request{"list-verbose", {}, {}};
  if (first == "--import")
    return Request{"import", args.size() > 1 ? args[1] : "", {}};
  if ((first == "--terminate" || first == "-t") && args.size() == 2)
    return Request{"terminate", args[1], {}};
  // Expects "-d NAME [-u USER] -- WORD..."; four arguments is the shortest form, "-d NAME --
  // WORD".
  if ((first == "-d" || first == "--distribution") && args.size() >= 4) {
    std::size_t i = 2;
    // The user option takes a value, so the scan skips both words.
    if (args[i] == "-u" || args[i] == "--user")
      i += 2;
    if (i >= args.size() || args[i] != "--" || i + 1 >= args.size())
      return std::nullopt;
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    // Boot is tested first; provisioning needs exactly "-u root" (i is 4 only after a user option)
    // and "SCRIPT --src VALUE". "-d U -u root -- true" is boot, "-d U -u root -- s.sh --src d" is
    // provision, and "-d U -- s.sh --src d" is run.
    const bool boot_check = command.size() == 1 && command[0] == "true";
    const bool provisioning =
        i == 4 && args[3] == "root" && command.size() == 3 && command[1] == "--src";
    return Request{boot_check     ? "boot"
                   : provisioning ? "provision"
                                  : "run",
                   args[1], std::move(command)};
  }
  return std::nullopt;
}

}  // namespace

// Checks go in a fixed order: unrecognised arguments, then the scenario's "wsl" state, then a
// per-verb "fail" key, then the verb itself; the first that applies decides the answer. run and
// provision leave through their own calls before the override and encoding steps at the end.
int wsl_main(const Context& ctx, const std::vector<std::string>& args) {
  const auto request = classify(args);
  if (!request)
    finish(invalid_argument(args.empty() ? "" : args[0]));
  const std::string& verb = request->verb;
  ctx.delay_and_hang(verb);

  // Defaults to "ready" when the scenario has no "wsl" key; any value other than "missing" or
  // "not-activated" acts the same.
  const std::string wsl = ctx.get_or("wsl", "ready");
  const bool query = verb == "status" || verb == "list" || verb == "list-verbose";
  // Queries report failures on stdout and everything else on stderr, both with exit code 1.
  const auto failure = [&](const char* text) {
    return query ? Response{1, text, ""} : Response{1, "", text};
  };

  Response response;
  if (wsl == "missing") {
    response = failure(NOT_INSTALLED);
  } else if (wsl == "not-activated" && verb != "list" && verb != "list-verbose") {
    response = failure(NOT_ACTIVATED);
  } else if (ctx.get(verb) == "fail") {
    response =
        failure("The operation could not be completed.\r\nError code: Wsl/Service/E_FAIL\r\n");
  } else if (verb == "status") {
    response = status(ctx.read_state());
  } else if (verb == "list") {
    response = list(ctx.read_state());
  } else if (verb == "list-verbose") {
    const HostState state = ctx.read_state();
    // The state is read once, so the emptiness check and the table come from the same copy.
    response = state.distros.empty() ? list(state) : Response{0, verbose_table(state), ""};
  } else if (verb == "import") {
    response = import(ctx, args);
  } else if (verb == "terminate") {
    response = terminate(ctx, request->distro);
  } else if (auto failed = start_distro(ctx, request->distro)) {
    response = *failed;
  } else if (verb == "run") {
    run_in_distro(request->command);
  } else if (verb == "provision") {
    provision(ctx, request->command);
  }
  // Every composed answer, failures included, goes through the scenario's override for the verb
  // before encoding, so overridden text is encoded too.
  response = ctx.override(verb, response);
  // What wsl.exe itself prints comes out as UTF-16LE unless the scenario says otherwise.
  if (ctx.get_or("encoding", "utf16le") == "utf16le") {
    response.out = to_utf16le(response.out);
    response.err = to_utf16le(response.err);
  }
  finish(response);
}

}  // namespace kobrethun::simhost
