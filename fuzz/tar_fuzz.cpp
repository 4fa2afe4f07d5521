// The tar reader must refuse or unpack every input without crashing, and must never write outside its
// destination, which holds links to a folder and to a file outside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/archive/tar.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
    fs::path base;

    Sandbox() {
        // A memory file system when there is one: the reader creates and the sandbox removes files each run.
        std::error_code error;
        const fs::path parent = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (parent / "tar-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        fs::create_directories(base / "outside");
        std::ofstream(base / "victim") << "original";
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    fs::path fresh() const {
        const fs::path dest = base / "dest";
        if (fs::exists(dest) && std::distance(fs::directory_iterator(dest), fs::directory_iterator()) == 2)
            return dest; // nothing was written last time
        fs::remove_all(dest);
        fs::create_directories(dest);
        fs::create_symlink("../outside", dest / "planted");
        fs::create_symlink("../victim", dest / "planted-file");
        return dest;
    }

    void checkUntouched() const {
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(base)) {
            const std::string name = entry.path().filename().string();
            if (name != "dest" && name != "outside" && name != "victim")
                std::abort(); // something landed beside the destination
            ++entries;
        }
        if (entries != 3 || !fs::is_empty(base / "outside"))
            std::abort();
        std::ifstream victim(base / "victim");
        const std::string content((std::istreambuf_iterator<char>(victim)), {});
        if (content != "original")
            std::abort();
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zelvon::ByteView input(data, size);
    try {
        (void)zelvon::tar_detail::paxPath(input);
    } catch (const zelvon::DataFormatError&) {
    }
    if (size >= 512) {
        try {
            zelvon::tar_detail::verifyChecksum(input.first(512));
            if (zelvon::tar_detail::headerSize(input.first(512)) < 0)
                std::abort();
        } catch (const zelvon::TarFormatException&) {
        }
        (void)zelvon::tar_detail::headerName(input.first(512));
    }

    Sandbox& box = sandbox();
    const fs::path dest = box.fresh();
    // Two pieces, cut where the first byte says, so that entries straddle a chunk boundary.
    const std::size_t cut = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) * 37) % size;
    try {
        zelvon::TarExtractor extractor(QString::fromStdString(dest.string()));
        extractor.feed(input.first(cut));
        extractor.feed(input.subspan(cut));
        const zelvon::TarResult result = extractor.finish();
        if (result.bytesWritten < 0 || result.bytesWritten > static_cast<std::int64_t>(size))
            std::abort();
    } catch (const zelvon::TarFormatException&) {
    } catch (const zelvon::DataFormatError&) {
    } catch (const zelvon::LocalFileError&) {
    }
    box.checkUntouched();
    return 0;
}
