/*
 * Checks the engine lookups against real files, directories and symbolic links in a temporary
 * tree, and the manifest helper against a cloud listing. The fixture stands in for the resource
 * directory and the executable's directory, so engine_dirs and the real program path play no part.
 * Each lookup test changes the tree step by step and asks again after each change, so its steps
 * depend on their order.
 */
#include "corvane_desktop/catalogue/engine_paths.hpp"

#include <gtest/gtest.h>

#include "corvane_node/catalog.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::catalogue {
namespace {

namespace fs = std::filesystem;
using testsupport::write_text;

class EnginePaths : public ::testing::Test {
 protected:
  // Must be declared before res and exe, whose initialisers read its path; members are initialised
  // in declaration order.
  testsupport::TempDir root{"engine-paths"};
  fs::path res = root.path() / "res";
  fs::path exe = root.path() / "bin";
  EngineDirs dirs{res, exe};

  void SetUp() override {
    fs::create_directories(res);
    fs::create_directories(exe);
  }
  // Creates the parents too, so a test can name a nested program directly. The file gets no
  // execute permission here, because the lookup asks only for a regular file.
  fs::path put(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n");
    return p;
  }
};

TEST_F(EnginePaths, CpuCandidatesInOrderAndTheFallback) {
  EXPECT_EQ(engine_binary_path(dirs), exe / "engine" / "llama-server");  // none anywhere
  // Files are added from the lowest priority to the highest and none is removed, so each new one
  // has to win over those already there.
  put(exe / "resources" / "llama-server");
  EXPECT_EQ(engine_binary_path(dirs), exe / "resources" / "llama-server");
  put(exe / "llama-server");
  EXPECT_EQ(engine_binary_path(dirs), exe / "llama-server");
  put(exe / "engine" / "llama-server");
  EXPECT_EQ(engine_binary_path(dirs), exe / "engine" / "llama-server");
  // A directory of that name does not count; a link to a file does.
  fs::create_directories(res / "engine" / "llama-server");
  EXPECT_EQ(engine_binary_path(dirs), exe / "engine" / "llama-server");
  // The directory has to go before a link can take its name; remove suffices because it is empty.
  fs::remove(res / "engine" / "llama-server");
  // The link resolves to the file put beside the executable earlier, and it wins because the
  // resource directory is asked first.
  fs::create_symlink(exe / "llama-server", res / "engine" / "llama-server");
  EXPECT_EQ(engine_binary_path(dirs), res / "engine" / "llama-server");
}

TEST_F(EnginePaths, AnUnreadableOwnPathNeverFallsBackToTheWorkingDirectory) {
  const EngineDirs no_exe{res, std::nullopt};
  const auto missing = engine_binary_path(no_exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      "cannot locate the pinned engine: this program's own path (/proc/self/exe) cannot be read");
  // With a program in the resource directory the unknown executable path no longer matters: the
  // error arises only after the candidates are exhausted.
  put(res / "engine" / "llama-server");
  EXPECT_EQ(engine_binary_path(no_exe), res / "engine" / "llama-server");
  // With neither directory known the candidate list is empty, which gives nullopt and not an
  // error.
  EXPECT_EQ(engine_gpu_binary_path(EngineDirs{}), std::nullopt);
}

TEST_F(EnginePaths, GpuProgramOnlyWhenARegularFileIsThere) {
  EXPECT_EQ(engine_gpu_binary_path(dirs), std::nullopt);
  fs::create_directories(exe / "engine-vulkan");
  EXPECT_EQ(engine_gpu_binary_path(dirs), std::nullopt);
  fs::create_directories(exe / "engine-vulkan" / "llama-server");
  EXPECT_EQ(engine_gpu_binary_path(dirs), std::nullopt);
  // Here the engine directory itself is the broken link, so the program path below it cannot be
  // resolved; the lookup must treat that as absent and not throw.
  fs::create_symlink(exe / "nowhere", res / "engine-vulkan");  // dangling
  EXPECT_EQ(engine_gpu_binary_path(dirs), std::nullopt);
  // Removes the link itself. Left in place, it would keep the last step from creating a real
  // directory of that name.
  fs::remove(res / "engine-vulkan");
  fs::remove(exe / "engine-vulkan" / "llama-server");
  put(exe / "engine-vulkan" / "llama-server");
  EXPECT_EQ(engine_gpu_binary_path(dirs), exe / "engine-vulkan" / "llama-server");
  put(res / "engine-vulkan" / "llama-server");
  EXPECT_EQ(engine_gpu_binary_path(dirs), res / "engine-vulkan" / "llama-server");
}

TEST(LocalManifest, ACloudProfileHasNone) {
  corvane_node::catalog::ProfileListing cloud{
      "cvp1:cloud",
      "DeepSeek Chat",
      {std::make_unique<corvane_types::manifest::CloudProfileManifest>()}};
  const auto got = local_manifest_of(cloud);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().to_string(),
      "DeepSeek Chat is a cloud model \u2014 it has no local download; join it from the model "
      "picker (it serves through your cloud API key)");
}

}  // namespace
}  // namespace corvane_desktop::catalogue
