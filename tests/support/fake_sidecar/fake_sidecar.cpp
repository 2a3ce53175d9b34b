// A scripted stand-in for the Codex sidecar, for tests. It is installed under the
// sidecar's name in a folder of its own, beside a scenario file
// "fake-sidecar-scenario.json" (its environment is cleared, so it takes nothing from
// there). The scenario maps a sub-command (argv[1], or "*" for any) to a behaviour:
//
//   "read_stdin": true       read standard input to its end first
//   "stdout": "text"         write this text
//   "stdout_dump": true      write {"argv":[...],"env":{...}} and a line feed
//   "stdout_bytes": N        write N bytes "x"
//   "read_stdin_last": true  read standard input to its end after the output
//   "lines": [{"text": s, "delay_ms": N}]  write each text after its delay
//   "spawn_orphan": true     start a child that sleeps forever (same process group)
//   "serve": {...}           answer control lines (below)
//   "delay_ms": N            sleep before exiting
//   "hang": true             never exit
//   "exit": N                exit code (default 0)
//
// "serve": {"replies": {"<request id>" or "*": reply}, "at_end": behaviour}. A reply is
// {"result": v} or {"error_code": s}, with optional "id" (sent instead of the request's),
// "extra" (members added), "raw" (exact text sent instead), "raw_hex" (exact bytes), "split_ms" (the line sent
// in two writes this far apart), "delay_ms", "silent" (nothing sent), "exit" (exit right
// after). A request without a reply gets {"id":<id>,"result":null}. "at_end" is what
// happens at the end of input: "ignore": true keeps running, else its "stdout_bytes",
// "delay_ms" and "exit" apply.
//
// Every start appends {"argv","env","pid","pgid","orphan_pid"} to "fake-sidecar-log.jsonl"
// and every control line received to "fake-sidecar-requests.jsonl", both beside it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path folder;

void write_out(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(120);
    done += static_cast<std::size_t>(n);
  }
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void hang() {
  while (true) ::pause();
}

void append_line(const char* name, const std::string& line) {
  std::ofstream out(folder / name, std::ios::app | std::ios::binary);
  out << line << '\n';
}

void write_bytes(long long count) {
  std::string block(65536, 'x');
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<long long>(count, static_cast<long long>(block.size())));
    write_out(std::string_view(block).substr(0, piece));
    count -= static_cast<long long>(piece);
  }
}

// Ends the way a behaviour says (after its output).
[[noreturn]] void finish(const json& b) {
  sleep_ms(b.value("delay_ms", 0LL));
  if (b.value("hang", false)) hang();
  std::exit(b.value("exit", 0));
}

bool read_line(std::string& pending, std::string& line) {
  while (true) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[8192];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void serve(const json& script) {
  const json replies = script.value("replies", json::object());
  const json at_end = script.value("at_end", json::object());
  std::string pending, line;
  while (read_line(pending, line)) {
    append_line("fake-sidecar-requests.jsonl", line);
    json request = json::parse(line, nullptr, false);
    json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    const std::string key = id.dump();
    json reply = replies.contains(key) ? replies[key] : replies.value("*", json::object());
    sleep_ms(reply.value("delay_ms", 0LL));
    if (!reply.value("silent", false)) {
      std::string bytes;
      if (reply.contains("raw")) {
        bytes = reply["raw"].get<std::string>();
      } else if (reply.contains("raw_hex")) {
        const auto hex = reply["raw_hex"].get<std::string>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
          bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
      } else {
        json out = json::object();
        out["id"] = reply.contains("id") ? reply["id"] : id;
        if (reply.contains("error_code")) out["error_code"] = reply["error_code"];
        else out["result"] = reply.value("result", json(nullptr));
        const json extra = reply.value("extra", json::object());
        for (auto& [k, v] : extra.items()) out[k] = v;
        bytes = out.dump() + "\n";
      }
      if (reply.contains("split_ms") && bytes.size() > 1) {
        write_out(std::string_view(bytes).substr(0, bytes.size() / 2));
        sleep_ms(reply["split_ms"].get<long long>());
        write_out(std::string_view(bytes).substr(bytes.size() / 2));
      } else {
        write_out(bytes);
      }
    }
    if (reply.contains("exit")) std::exit(reply["exit"].get<int>());
  }
  if (at_end.value("ignore", false)) hang();
  write_bytes(at_end.value("stdout_bytes", 0LL));
  finish(at_end);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 121;
  folder = self.parent_path();

  json scenario = json::object();
  {
    std::ifstream in(folder / "fake-sidecar-scenario.json", std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      scenario = json::parse(text.str(), nullptr, false);
      if (scenario.is_discarded()) return 122;
    }
  }
  const std::string sub = argc > 1 ? argv[1] : "";
  json behaviour = scenario.contains(sub) ? scenario[sub] : scenario.value("*", json::object());

  json log = json::object();
  log["argv"] = json::array();
  for (int i = 0; i < argc; ++i) log["argv"].push_back(argv[i]);
  log["env"] = json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    log["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  log["pid"] = ::getpid();
  log["pgid"] = ::getpgrp();
  log["orphan_pid"] = nullptr;
  if (behaviour.value("spawn_orphan", false)) {
    const pid_t orphan = ::fork();
    if (orphan == 0) hang();
    log["orphan_pid"] = orphan;
  }
  append_line("fake-sidecar-log.jsonl", log.dump());

  if (behaviour.value("read_stdin", false)) {
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  if (behaviour.contains("stdout")) write_out(behaviour["stdout"].get<std::string>());
  if (behaviour.value("stdout_dump", false)) {
    json dump = json::object();
    dump["argv"] = log["argv"];
    dump["env"] = log["env"];
    write_out(dump.dump() + "\n");
  }
  write_bytes(behaviour.value("stdout_bytes", 0LL));
  for (const auto& line : behaviour.value("lines", json::array())) {
    sleep_ms(line.value("delay_ms", 0LL));
    write_out(line.value("text", std::string()));
  }
  if (behaviour.value("read_stdin_last", false)) {
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  if (behaviour.contains("serve")) serve(behaviour["serve"]);
  finish(behaviour);
}
