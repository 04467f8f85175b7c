// A file system for tests whose statfs does not answer while a flag file
// exists, standing in for a dying disk or a lost network block device.
//
//   hang_fs FLAG_FILE MOUNTPOINT [libfuse options...]
//
// The root is an empty directory. statfs first records the call by adding a
// line to FLAG_FILE.seen, then waits while FLAG_FILE exists, then reports a
// small fixed capacity.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string flag_file;

int hang_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

int hang_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int hang_statfs(const char*, struct statvfs* st) {
  const std::string seen = flag_file + ".seen";
  const int fd = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    if (::write(fd, "statfs\n", 7) < 0) std::perror("hang_fs: write");
    ::close(fd);
  }
  while (::access(flag_file.c_str(), F_OK) == 0) ::usleep(20 * 1000);
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = 1000;
  st->f_bfree = 600;
  st->f_bavail = 500;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FLAG_FILE MOUNTPOINT [libfuse options...]\n", argv[0]);
    return 2;
  }
  flag_file = argv[1];
  argv[1] = argv[0];
  fuse_operations operations{};
  operations.getattr = hang_getattr;
  operations.readdir = hang_readdir;
  operations.statfs = hang_statfs;
  return fuse_main(argc - 1, argv + 1, &operations, nullptr);
}
