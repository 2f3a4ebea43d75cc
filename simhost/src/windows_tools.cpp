// Stand-ins for the read-only queries of dism.exe, sc.exe and reg.exe, and for schtasks.exe.
// schtasks.exe only keeps the tasks in the state file: no task action ever runs here.
#include <algorithm>

#include "context.hpp"
#include "runtime_installer/wsl/registry_keys.hpp"

namespace kobrethun::simhost {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares ASCII-lowercased copies, so "/Online" matches "/online".
bool same_ci(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// Every dism answer, success or error, starts with this fixed header text.
const char* const DISM_BANNER =
    "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.2792\r\n\r\n"
    "Image Version: 10.0.22631.4460\r\n\r\n";

}  // namespace

int dism_main(const Context& ctx, const std::vector<std::string>& args) {
  // Delay and hang come before the argument checks, so they apply even to a malformed call.
  ctx.delay_and_hang("dism");
  bool online = false, featureinfo = false, feature = false;
  // The three switches may come in any order and any case; other arguments are ignored.
  for (const auto& a : args) {
    online = online || same_ci(a, "/online");
    featureinfo = featureinfo || same_ci(a, "/get-featureinfo");
    feature = feature || same_ci(a, "/featurename:VirtualMachinePlatform");
  }
  Response response;
  // Missing any one of them gives exit 87 with the error text on stdout.
  if (!online || !featureinfo || !feature) {
    response = {87,
                std::string(DISM_BANNER) +
                    "\r\nError: 87\r\n\r\nThe option is unknown or incomplete.\r\n"
                    "For more information, refer to the help by running DISM.exe /?.\r\n",
                ""};
  } else {
    response = {0,
                std::string(DISM_BANNER) +
                    "Feature Information:\r\n\r\n"
                    "Feature Name : VirtualMachinePlatform\r\n"
                    "Display Name : Virtual Machine Platform\r\n"
                    "Description : Enables platform support for virtual machines\r\n"
                    "Restart Required : Possible\r\n"
                    "State : " +
                    ctx.get_or("dism.state", "Enabled") +
                    "\r\n\r\nCustom Properties:\r\n\r\n(No custom properties found)\r\n\r\n"
                    "The operation completed successfully.\r\n",
                ""};
  }
  // override runs last, so dism.code, dism.stdout and dism.stderr replace whatever was chosen
  // above.
  finish(ctx.override("dism", response));
}

int sc_main(const Context& ctx, const std::vector<std::string>& args) {
  ctx.delay_and_hang("sc");
  Response response;
  // Only exactly "query <service>" is understood; anything else prints the help text with exit 1.
  if (args.size() != 2 || !same_ci(args[0], "query")) {
    response = {
        1,
        "DESCRIPTION:\r\n        SC is a command line program used for communicating with the\r\n"
        "        Service Control Manager and services.\r\n",
        ""};
    finish(ctx.override("sc", response));
  }
  // Lowercased so that scenario values match in any case; e.g. "Stopped" counts as stopped.
  const std::string state = lower(ctx.get_or("sc.state", "running"));
  // Any service name other than wslservice is reported missing, as is every service when sc.state
  // is "missing".
  if (!same_ci(args[1], "wslservice") || state == "missing") {
    // The real tool exits with 1060 (ERROR_SERVICE_DOES_NOT_EXIST), more than a POSIX exit
    // status holds.
#ifdef _WIN32
    constexpr int NO_SUCH_SERVICE = 1060;
#else
    constexpr int NO_SUCH_SERVICE = 1;
#endif
    response = {NO_SUCH_SERVICE,
                "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                "The specified service does not exist as an installed service.\r\n\r\n",
                ""};
    finish(ctx.override("sc", response));
  }
  // The running text is the default, so a state not named below, e.g. "paused", also reports
  // RUNNING.
  std::string line =
      "4  RUNNING \r\n                                (STOPPABLE, NOT_PAUSABLE, "
      "ACCEPTS_SHUTDOWN)";
  std::string exit_code = "0  (0x0)";
  // sc.state=stopped gives "1  STOPPED " and WIN32_EXIT_CODE 1077, while the process exit code
  // stays 0 in every state.
  if (state == "stopped") {
    line = "1  STOPPED ";
    exit_code = "1077  (0x435)";
  } else if (state == "start-pending") {
    line =
        "2  START_PENDING \r\n                                (NOT_STOPPABLE, NOT_PAUSABLE, "
        "IGNORES_SHUTDOWN)";
  } else if (state == "stop-pending") {
    line =
        "3  STOP_PENDING \r\n                                (STOPPABLE, NOT_PAUSABLE, "
        "ACCEPTS_SHUTDOWN)";
  }
  response = {0,
              "\r\nSERVICE_NAME: wslservice \r\n"
              "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
              "        STATE              : " +
                  line +
                  "\r\n"
                  "        WIN32_EXIT_CODE    : " +
                  exit_code +
                  "\r\n"
                  "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
                  "        CHECKPOINT         : 0x0\r\n"
                  "        WAIT_HINT          : 0x0\r\n",
              ""};
  finish(ctx.override("sc", response));
}

int reg_main(const Context& ctx, const std::vector<std::string>& args) {
  ctx.delay_and_hang("reg");
  // None of these answers pass through override; only reg.delay-ms, reg.cbs and reg.wu shape them.
  if (args.size() != 2 || !same_ci(args[0], "query")) {
    finish({1, "", "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n"});
  }
  std::optional<std::string> flag;
  std::string value_name;
  // The key path must match one of the two constants, ignoring case; any other key leaves flag
  // empty and is reported as not found.
  if (same_ci(args[1], CBS_REBOOT_PENDING_KEY)) {
    flag = ctx.get_or("reg.cbs", "unset");
    value_name = "RebootPending";
  } else if (same_ci(args[1], WU_REBOOT_REQUIRED_KEY)) {
    flag = ctx.get_or("reg.wu", "unset");
    value_name = "RebootRequired";
  }
  if (!flag || *flag == "unset") {
    finish(
        {1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"});
  }
  // "set" gives 0x1; any value other than "unset" and "set", e.g. "zero", gives 0x0.
  const std::string value = *flag == "set" ? "0x1" : "0x0";
  finish({0, "\r\n" + args[1] + "\r\n    " + value_name + "    REG_DWORD    " + value + "\r\n\r\n",
          ""});
}

int schtasks_main(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty())
    finish({1, "", "ERROR: Invalid syntax.\r\n"});
  const std::string action = lower(args[0]);
  std::string name, command;
  bool force = false;
  // Options are matched in any case; /tn and /tr take the next argument, and unknown options are
  // skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string opt = lower(args[i]);
    if (opt == "/tn" && i + 1 < args.size())
      name = args[++i];
    else if (opt == "/tr" && i + 1 < args.size())
      command = args[++i];
    else if (opt == "/f")
      force = true;
  }
  // Drops the leading slash, so "/Create" becomes "schtasks.create".
  const std::string verb = "schtasks." + action.substr(action.empty() ? 0 : 1);
  // Syntax errors are reported before delay_and_hang, so delays and hangs only affect well-formed
  // calls.
  if ((action != "/create" && action != "/run" && action != "/delete") || name.empty()) {
    finish({1, "", "ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.\r\n"});
  }
  ctx.delay_and_hang(verb);
  // The bare verb key picks the outcome. "denied" and "fail" end the call here without touching
  // the state; any other value proceeds as "ok".
  const std::string mode = ctx.get_or(verb, "ok");
  if (mode == "denied")
    finish(ctx.override(verb, {1, "", "ERROR: Access is denied.\r\n"}));
  if (mode == "fail") {
    finish(ctx.override(verb, {1, "", "ERROR: The operation could not be completed.\r\n"}));
  }
  const Response not_found{1, "", "ERROR: The system cannot find the file specified.\r\n"};
  Response response;
  // response is filled inside the locked update; a refused create still rewrites the unchanged
  // state.
  ctx.update_state([&](HostState& state) {
    Task* task = state.find_task(name);
    if (action == "/create") {
      // An existing task blocks /create unless /f is given; with /f it is replaced and its run
      // count reset to 0.
      if (task != nullptr && !force) {
        response = {1, "", "ERROR: Cannot create a file when that file already exists.\r\n"};
      } else if (task != nullptr) {
        *task = Task{name, command, 0};
      } else {
        state.tasks.push_back(Task{name, command, 0});
      }
      if (response.code == 0)
        response.out =
            "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n";
    } else if (task == nullptr) {
      response = not_found;
    } else if (action == "/run") {
      // Only the run counter changes, and it persists in the state file.
      ++task->runs;
      response.out = "SUCCESS: Attempted to run the scheduled task \"" + name + "\".\r\n";
    } else {
      // The index is the pointer's offset into tasks, which find_task took from the same vector
      // inside this update.
      state.tasks.erase(state.tasks.begin() + (task - state.tasks.data()));
      response.out = "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n";
    }
  });
  // override applies after the state change, so e.g. schtasks.run.code=5 reports a failure while
  // the run is still counted.
  finish(ctx.override(verb, response));
}

}  // namespace kobrethun::simhost
