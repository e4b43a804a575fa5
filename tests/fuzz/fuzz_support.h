#pragma once

// Shared plumbing of the loader fuzz targets: every target writes the input to a file
// in a private directory and hands that path to the loader, exactly as a user would.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kavri_fuzz {

inline std::string& private_directory() {
    static std::string path;
    return path;
}

inline void remove_private_directory() {
    const std::string& path = private_directory();
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

// Makes a private directory and enters it, so that relative names (the tokenizer's
// vocabulary file) resolve inside it; removed again at exit. Called once per process.
// The input is written to a file for every run, so the directory lies in memory
// (/dev/shm) when there is one: on a disk file system rewriting a file each run costs
// far more than the load itself. KAVRI_FUZZ_DIR chooses another parent directory.
inline void enter_private_directory() {
    const char* chosen = std::getenv("KAVRI_FUZZ_DIR");
    struct stat info;
    std::string base = "/tmp";
    if (chosen != nullptr && *chosen != '\0') {
        base = chosen;
    } else if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    }
    std::string pattern = base + "/kavri-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr || ::chdir(pattern.c_str()) != 0) {
        std::perror("kavri fuzz: private directory");
        std::abort();
    }
    private_directory() = pattern;
    std::atexit(remove_private_directory);
}

inline void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();
}

}  // namespace kavri_fuzz

// libFuzzer's start-up hook, the same for every target (each includes this header from its
// one source file): the private directory is entered before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri_fuzz::enter_private_directory();
    return 0;
}
