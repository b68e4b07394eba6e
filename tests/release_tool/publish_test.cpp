// Publishing: the server tree the updater reads, checked by the same code the updater runs, plus the
// ways a tree goes wrong afterwards (tampered files, damaged archives) and the refusal paths.

#include "native_support.h"

#include "file_util.h"
#include "manifest_check.h"
#include "publish.h"
#include "rsa_keys.h"
#include "server_files.h"
#include "zip_archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vesk::release;
using namespace vesk::release::test;

namespace {

// A release folder with the updater's core files, an empty file, one at a buffer boundary and one in a
// subfolder.
void makeRelease(const fs::path& folder) {
    writeBytes(folder / "Updater.exe", noiseBytes(70000, 1));
    writeBytes(folder / "VESK_Updater.exe", noiseBytes(50001, 2));
    writeBytes(folder / "libcurl.dll", std::string(8193, 'c'));
    writeBytes(folder / "libsodium.dll", noiseBytes(8192, 3));
    writeBytes(folder / "zlib1.dll", "");
    writeBytes(folder / "plugins" / "extra.dat", "plugin data\n");
}

const fs::path& keyFile() {
    static ScratchDir keys;
    static const fs::path path = [] {
        RsaKeyPairPem pem;
        std::string error;
        EXPECT_TRUE(generateRsaKeyPair(2048, pem, error)) << error;
        writeBytes(keys / "release.pem", pem.privatePem);
        return keys / "release.pem";
    }();
    return path;
}

PublishOptions optionsFor(const ScratchDir& dir) {
    PublishOptions options;
    options.releaseFolder = dir / "release";
    options.serverRoot = dir / "server";
    options.version = "2.1";
    options.build = "345";
    options.timestamp = "2026-01-05T07:08:09Z";
    return options;
}

ManifestCheckResult checkPublished(const PublishResult& published) {
    return checkManifest(readBytes(published.manifestPath));
}

std::vector<FileFinding> treeFindings(const ScratchDir& dir, const ManifestCheckResult& manifest,
                                      bool blockingOnly) {
    auto server = localServerTree(dir / "server");
    std::vector<FileFinding> out;
    for (const FileFinding& f : checkServerFiles(*server, manifest).findings) {
        if (!blockingOnly || f.blocking) {
            out.push_back(f);
        }
    }
    return out;
}

} // namespace

TEST(Publish, SignedReleasePassesCheckAndListsEveryFile) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishOptions options = optionsFor(dir);
    options.privateKey = keyFile();
    options.signer = "release tests";
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(options, published, error)) << error;

    EXPECT_EQ(published.manifestPath, dir / "server" / "manifest.json");
    EXPECT_TRUE(published.signedManifest);
    const ManifestCheckResult check = checkPublished(published);
    EXPECT_TRUE(check.ok());
    EXPECT_EQ(check.signature.verdict, SignatureVerdict::Passed);
    EXPECT_EQ(check.reading.version, "2.1");
    EXPECT_EQ(check.reading.build, "345");
    ASSERT_EQ(check.entries.size(), 6u);
    for (const CheckedEntry& e : check.entries) {
        ASSERT_TRUE(e.reading.found) << e.name;
        // Each listed digest is that of the source file, computed here independently of publishing.
        const fs::path source =
            e.name == "extra.dat" ? dir / "release" / "plugins" / e.name : dir / "release" / e.name;
        const std::string bytes = readBytes(source);
        EXPECT_EQ(e.reading.size, std::to_string(bytes.size())) << e.name;
        EXPECT_EQ(e.reading.sha256, sha256Hex(bytes)) << e.name;
        EXPECT_EQ(readBytes(dir / "server" / "updates" / "2.1.345" / e.name), bytes) << e.name;
        EXPECT_TRUE(fs::exists(dir / "server" / "updates" / "2.1.345" / (e.name + ".zip"))) << e.name;
    }
    const auto extra = std::find_if(check.entries.begin(), check.entries.end(),
                                    [](const CheckedEntry& e) { return e.name == "extra.dat"; });
    EXPECT_EQ(extra->reading.targetPath, "plugins\\extra.dat");
    EXPECT_TRUE(treeFindings(dir, check, false).empty());
    // Nothing but the release folder and the manifest: no staging leftovers.
    size_t count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir / "server" / "updates")) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST(Publish, TamperedFilesInTheServerTreeAreReported) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(optionsFor(dir), published, error)) << error;
    const ManifestCheckResult check = checkPublished(published);
    const fs::path folder = dir / "server" / "updates" / "2.1.345";

    // Same size, other bytes: only the SHA-256 can tell.
    std::string bytes = readBytes(folder / "Updater.exe");
    bytes[100] ^= 1;
    writeBytes(folder / "Updater.exe", bytes);
    // Cut short.
    writeBytes(folder / "libsodium.dll", readBytes(folder / "libsodium.dll").substr(0, 100));
    // An archive whose file was replaced by a valid but different one.
    {
        SingleEntryZipWriter zip;
        ASSERT_TRUE(zip.open(folder / "libcurl.dll.zip", "libcurl.dll", true, 6, dosDateTime(0), error));
        const std::string other(8193, 'd');
        ASSERT_TRUE(zip.write(other.data(), other.size(), error));
        ASSERT_TRUE(zip.finish(error)) << error;
    }
    // An archive with one damaged byte in its data.
    std::string archive = readBytes(folder / "VESK_Updater.exe.zip");
    archive[200] ^= 0x55;
    writeBytes(folder / "VESK_Updater.exe.zip", archive);

    const std::vector<FileFinding> findings = treeFindings(dir, check, true);
    auto mentions = [&](const std::string& name, const std::string& words) {
        return std::any_of(findings.begin(), findings.end(), [&](const FileFinding& f) {
            return f.name == name && f.message.find(words) != std::string::npos;
        });
    };
    EXPECT_TRUE(mentions("Updater.exe", "SHA-256"));
    EXPECT_TRUE(mentions("Updater.exe", "2.1.345/Updater.exe:"));
    EXPECT_FALSE(mentions("Updater.exe", "size"));
    EXPECT_TRUE(mentions("libsodium.dll", "size 100 differs"));
    EXPECT_TRUE(mentions("libcurl.dll", "libcurl.dll.zip"));
    EXPECT_TRUE(mentions("VESK_Updater.exe", "VESK_Updater.exe.zip"));
    EXPECT_FALSE(std::any_of(findings.begin(), findings.end(),
                             [](const FileFinding& f) { return f.name == "zlib1.dll"; }));

    std::string out, err;
    EXPECT_EQ(runTool({"check", published.manifestPath.string()}, out, err), 1);
    EXPECT_NE(out.find("error: Updater.exe:"), std::string::npos) << out;
}

TEST(Publish, MissingArchiveIsANoteMissingBothIsAnError) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(optionsFor(dir), published, error)) << error;
    const fs::path folder = dir / "server" / "updates" / "2.1.345";
    fs::remove(folder / "Updater.exe.zip");
    const ManifestCheckResult check = checkPublished(published);
    EXPECT_TRUE(treeFindings(dir, check, true).empty());
    EXPECT_FALSE(treeFindings(dir, check, false).empty());
    fs::remove(folder / "Updater.exe");
    EXPECT_FALSE(treeFindings(dir, check, true).empty());
}

TEST(Publish, ChannelsNameTheirManifest) {
    EXPECT_EQ(manifestFileName(""), "manifest.json");
    EXPECT_EQ(manifestFileName("stable"), "manifest.json");
    EXPECT_EQ(manifestFileName("beta"), "manifest-beta.json");
    EXPECT_EQ(manifestFileName("Stable"), "manifest-Stable.json");

    ScratchDir dir;
    makeRelease(dir / "release");
    PublishOptions options = optionsFor(dir);
    options.channel = "beta";
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(options, published, error)) << error;
    EXPECT_TRUE(fs::exists(dir / "server" / "manifest-beta.json"));
    EXPECT_FALSE(fs::exists(dir / "server" / "manifest.json"));
}

TEST(Publish, UrlAndTargetPathOptionsAreReadByTheUpdater) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishOptions options = optionsFor(dir);
    options.urls["libcurl.dll"] = "https://cdn.example.com/updates/2.1.345/libcurl.dll";
    options.targetPaths["zlib1.dll"] = "bin\\zlib1.dll";
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(options, published, error)) << error;
    const ManifestCheckResult check = checkPublished(published);
    EXPECT_TRUE(check.ok());
    for (const CheckedEntry& e : check.entries) {
        if (e.name == "libcurl.dll") {
            EXPECT_EQ(e.reading.url, options.urls["libcurl.dll"]);
        }
        if (e.name == "zlib1.dll") {
            EXPECT_EQ(e.reading.targetPath, "bin\\zlib1.dll");
        }
    }
    // The absolute URL's path points into the same tree, so the tree check finds the files there.
    EXPECT_TRUE(treeFindings(dir, check, false).empty());
}

TEST(Publish, FailureLeavesTheServerTreeAsItWas) {
    ScratchDir dir;
    makeRelease(dir / "release");
    writeBytes(dir / "bad.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    PublishOptions options = optionsFor(dir);
    options.privateKey = dir / "bad.pem";
    PublishResult published;
    std::string error;
    EXPECT_FALSE(publishRelease(options, published, error));
    EXPECT_NE(error.find("bad.pem"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "server"));
}

TEST(Publish, NamesTheUpdaterCannotReadAreRefused) {
    for (const std::string name : {"a{b}.dll", "lib[1].dll", "con.txt", "trailing."}) {
        ScratchDir dir;
        writeBytes(dir / "release" / "Updater.exe", "x");
        writeBytes(dir / "release" / name, "x");
        PublishResult published;
        std::string error;
        EXPECT_FALSE(publishRelease(optionsFor(dir), published, error)) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
    {
        ScratchDir dir;
        writeBytes(dir / "release" / "a" / "same.dll", "1");
        writeBytes(dir / "release" / "b" / "same.dll", "2");
        PublishResult published;
        std::string error;
        EXPECT_FALSE(publishRelease(optionsFor(dir), published, error));
        EXPECT_NE(error.find("unique"), std::string::npos) << error;
    }
    {
        ScratchDir dir;
        writeBytes(dir / "release" / "x.dll", "1");
        writeBytes(dir / "release" / "x.dll.zip", "2");
        PublishResult published;
        std::string error;
        EXPECT_FALSE(publishRelease(optionsFor(dir), published, error));
        EXPECT_NE(error.find("collide"), std::string::npos) << error;
    }
    {
        ScratchDir dir;
        makeRelease(dir / "release");
        PublishOptions options = optionsFor(dir);
        options.urls["Updater.exe"] = "/files/[1]/Updater.exe";
        PublishResult published;
        std::string error;
        EXPECT_FALSE(publishRelease(options, published, error));
        options.urls.clear();
        options.version = "../2.1";
        EXPECT_FALSE(publishRelease(options, published, error));
        EXPECT_NE(error.find("version"), std::string::npos) << error;
    }
}

TEST(Publish, LaterBuildReplacesTheManifestAndKeepsEarlierFiles) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(optionsFor(dir), published, error)) << error;
    PublishOptions next = optionsFor(dir);
    next.build = "346";
    ASSERT_TRUE(publishRelease(next, published, error)) << error;
    EXPECT_EQ(checkPublished(published).reading.build, "346");
    EXPECT_TRUE(fs::exists(dir / "server" / "updates" / "2.1.345" / "Updater.exe"));
    EXPECT_TRUE(fs::exists(dir / "server" / "updates" / "2.1.346" / "Updater.exe"));
}

TEST(Publish, FilesBeyondTheUpdatersArchiveLimitAreServedPlainOnly) {
    ScratchDir dir;
    makeRelease(dir / "release");
    PublishOptions options = optionsFor(dir);
    options.archiveLimit = 60000; // Updater.exe (70000 bytes) is over it, the rest is not
    PublishResult published;
    std::string error;
    ASSERT_TRUE(publishRelease(options, published, error)) << error;
    for (const PublishedFile& file : published.files) {
        EXPECT_EQ(file.archived, file.name != "Updater.exe") << file.name;
        EXPECT_EQ(fs::exists(dir / "server" / "updates" / "2.1.345" / (file.name + ".zip")), file.archived);
    }
    const ManifestCheckResult check = checkPublished(published);
    EXPECT_TRUE(treeFindings(dir, check, true).empty());
}

// The tree is the same bytes whatever the number of threads: files are staged in parallel but each lands
// under its own name, and what a file becomes depends only on its content. Noise is stored, text is
// deflated, and every archive is read back by an independent reader and by the updater's own.
TEST(Publish, TreesAreIdenticalWhateverTheThreadCount) {
    ScratchDir dir;
    makeRelease(dir / "release");
    std::string text;
    for (int line = 0; text.size() < (3 << 20); ++line) {
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    }
    for (int i = 0; i < 24; ++i) {
        const size_t size = (i % 3 == 0 ? 1u << 20 : 3u * 65536u + 1u) + static_cast<size_t>(i);
        writeBytes(dir / "release" / ("text" + std::to_string(i) + ".txt"), text.substr(i, size));
        writeBytes(dir / "release" / ("noise" + std::to_string(i) + ".bin"), noiseBytes(size, 100 + i));
    }
    // Incompressible at the start only: the sample looks further than the first bytes.
    writeBytes(dir / "release" / "mixed.bin", noiseBytes(65536, 7) + text.substr(0, 2u << 20));

    std::vector<fs::path> roots;
    for (const unsigned threads : {1u, 4u}) {
        PublishOptions options = optionsFor(dir);
        options.threads = threads;
        options.serverRoot = dir / ("server" + std::to_string(threads));
        PublishResult published;
        std::string error;
        ASSERT_TRUE(publishRelease(options, published, error)) << error;
        roots.push_back(options.serverRoot);
    }
    std::vector<std::string> compared;
    for (const auto& item : fs::recursive_directory_iterator(roots[0])) {
        const fs::path relative = fs::relative(item.path(), roots[0]);
        ASSERT_TRUE(fs::exists(roots[1] / relative)) << relative;
        if (!item.is_regular_file()) {
            continue;
        }
        const std::string bytes = readBytes(item.path());
        ASSERT_EQ(bytes, readBytes(roots[1] / relative)) << relative;
        compared.push_back(relative.string());
        if (relative.extension() != ".zip") {
            continue;
        }
        const std::string command = "unzip -tqq '" + item.path().string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << relative;
        const std::string name = relative.stem().string();
        std::vector<std::pair<std::string, Digest>> files;
        ASSERT_EQ(digestArchive(item.path(), files), vesk::updater::ZipStatus::Ok) << relative;
        ASSERT_EQ(files.size(), 1u);
        const std::string source =
            readBytes(dir / "release" / (name == "extra.dat" ? "plugins/" + name : name));
        EXPECT_EQ(files[0].second.sha256, sha256Hex(source)) << relative;
        // The compression method of the single entry (local header offset 8).
        const int method = static_cast<unsigned char>(bytes[8]);
        if (name.rfind("noise", 0) == 0) {
            EXPECT_EQ(method, 0) << relative;
        } else if (name.rfind("text", 0) == 0 || name == "mixed.bin") {
            EXPECT_EQ(method, 8) << relative;
            EXPECT_LT(bytes.size(), source.size() / 4) << relative;
        }
    }
    EXPECT_EQ(compared.size(), 1u + 2u * (6u + 48u + 1u)); // manifest, every file and its archive
}
