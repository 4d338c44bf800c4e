// Serving the front end's largest script from the asset table: requests per second
// through lookup and Brotli decode, against `brotli -d` of the same stream in the same
// run. The script is the largest .js of the front end's build output (or of a folder or
// file given as the argument); until the front end is built, the largest script among
// the installed npm packages stands in for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench/bench_rate.h"
#include "dashboard/assets/brotli_stream.h"
#include "dashboard/assets/generator/asset_builder.h"
#include "dashboard/assets/serve.h"

namespace fs = std::filesystem;
using namespace vesk::assets;

extern char** environ;

namespace {

fs::path largest_script(const fs::path& dir) {
  fs::path best;
  uintmax_t best_size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".js") continue;
    const uintmax_t size = it->file_size(ec);
    if (!ec && size > best_size) {
      best = it->path();
      best_size = size;
    }
  }
  return best;
}

// Runs `brotli -d -c <stream>` with its output thrown away; true when it succeeded.
bool brotli_d(const std::string& stream_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"brotli", "-d", "-c", stream_file.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "brotli", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = VESK_SOURCE_DIR;
  fs::path script;
  if (argc > 1) {
    script = fs::is_directory(argv[1]) ? largest_script(argv[1]) : fs::path(argv[1]);
  } else {
    for (const fs::path& dir : {source / "dashboard/web/dist", source / "dashboard/web/node_modules",
                                source / "third_party/node_modules"}) {
      if (fs::is_directory(dir)) script = largest_script(dir);
      if (!script.empty()) break;
    }
  }
  if (script.empty()) {
    std::fprintf(stderr, "assets_bench: no script found; give a file or the build output folder\n");
    return 1;
  }
  std::ifstream in(script, std::ios::binary);
  build::SourceFile file{"/assets/" + script.filename().string(),
                         {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  const std::vector<build::SourceFile> files = {{"/index.html", {'<', 'p', '>'}}, file};
  auto built = build::build_table(files);
  if (!built) {
    std::fprintf(stderr, "assets_bench: %s\n", built.error().c_str());
    return 1;
  }
  const AssetTable table = built->view();
  const AssetEntry* entry = table.find(file.key);

  char stream_file[] = "/tmp/vesk-assets-bench-XXXXXX";
  const int fd = mkstemp(stream_file);
  if (fd < 0 || write(fd, entry->stream.data(), entry->stream.size()) != ssize_t(entry->stream.size())) {
    std::fprintf(stderr, "assets_bench: cannot write the stream\n");
    return 1;
  }
  close(fd);
  if (!brotli_d(stream_file)) {
    std::fprintf(stderr, "assets_bench: `brotli -d` did not run (is the brotli package installed?)\n");
    unlink(stream_file);
    return 1;
  }

  std::printf("script %s: %zu bytes, stored as a %zu-byte stream\n", script.c_str(), file.content.size(),
              entry->stream.size());
  size_t served_bytes = 0;
  const double served = vesk::bench::rate(2.0, 16, [&] {
    auto r = serve_asset(table, file.key);
    served_bytes = r ? r->bytes.size() : 0;
  });
  if (served_bytes != file.content.size()) {
    std::fprintf(stderr, "assets_bench: the served script differs from the file\n");
    unlink(stream_file);
    return 1;
  }
  const double one_shot = vesk::bench::rate(2.0, 16, [&] { (void)brotli_decode(entry->stream); });
  const double command = vesk::bench::rate(2.0, 4, [&] { brotli_d(stream_file); });
  unlink(stream_file);

  const double mb = file.content.size() / 1e6;
  std::printf("served through lookup and decode: %.0f/s (%.0f MB/s)\n", served, served * mb);
  std::printf("decode alone (the same 4096-byte steps): %.0f/s\n", one_shot);
  std::printf("brotli -d of the same stream: %.0f/s (%.0f MB/s)\n", command, command * mb);
  std::printf("assets served per second: %.0f, %.1fx brotli -d\n", served, served / command);
  return 0;
}
