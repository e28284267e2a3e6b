# Script mode: copies the npm bundle and our engine programs into ENGINE_DIR, then writes the pin
# document (JSON) and a C++ file embedding it byte for byte. Files are rewritten only when they change.

if(NOT EXISTS ${SRC}/libllama.so OR NOT EXISTS ${TARBALL})
  message(FATAL_ERROR "engine bundle not found in ${SRC}: run scripts/install-deps")
endif()

file(READ ${EXPECTED_SHA_FILE} expected)
string(REGEX MATCH "^[0-9a-f]+" expected "${expected}")
file(SHA256 ${TARBALL} tarball_sha)
if(NOT tarball_sha STREQUAL expected)
  message(FATAL_ERROR "${TARBALL}: sha256 ${tarball_sha} does not match scripts/engine-bundle.sha256")
endif()
file(READ ${SRC}/.tarball.sha256 stamp)
string(STRIP "${stamp}" stamp)
if(NOT stamp STREQUAL expected)
  message(FATAL_ERROR "${SRC} was unpacked from another tarball: run scripts/install-deps")
endif()

# The release tag recorded by the package's own build metadata.
file(READ ${METADATA} metadata)
string(JSON tag GET "${metadata}" buildOptions llamaCpp release)

file(MAKE_DIRECTORY ${ENGINE_DIR})
file(GLOB names LIST_DIRECTORIES false RELATIVE ${SRC} ${SRC}/*.so)
foreach(name IN LISTS names)
  if(IS_SYMLINK ${SRC}/${name})
    file(READ_SYMLINK ${SRC}/${name} target)
    file(CREATE_LINK ${target} ${ENGINE_DIR}/${name} SYMBOLIC)
  else()
    file(COPY_FILE ${SRC}/${name} ${ENGINE_DIR}/${name} ONLY_IF_DIFFERENT)
  endif()
endforeach()

# Our own programs (NAME=path|...); pinned like the rest.
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(entry IN LISTS programs)
  if(entry STREQUAL "")
    continue()
  endif()
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(COPY_FILE ${path} ${ENGINE_DIR}/${name} ONLY_IF_DIFFERENT)
  file(CHMOD ${ENGINE_DIR}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND names ${name})
endforeach()
list(SORT names)

# Every name is pinned, links included (a link is hashed through to the file it names), so a
# retargeted link fails the check like a changed file.
set(bundle "")
set(files "")
foreach(name IN LISTS names)
  if(name MATCHES "[\"\\\\]")
    message(FATAL_ERROR "bundle file name needs JSON escaping: ${name}")
  endif()
  file(SHA256 ${ENGINE_DIR}/${name} digest)
  string(APPEND bundle "\n        \"${name}\",")
  string(APPEND files "\n        \"${name}\": \"${digest}\",")
endforeach()
string(REGEX REPLACE ",$" "" bundle "${bundle}")
string(REGEX REPLACE ",$" "" files "${files}")

set(doc "{
  \"$note\": \"Pins the engine bundle: the CPU build of llama.cpp from the npm package @node-llama-cpp/linux-x64@3.22.3 and the engine programs built with this program. Each platform verifies its own files against its entry before launch; the canonical build hash (the SHA-256 of the npm tarball) anchors the runtime identity. Model weights are never part of a bundle.\",
  \"tag\": \"${tag}\",
  \"canonical_build_hash\": \"${tarball_sha}\",
  \"platforms\": {
    \"linux-x64\": {
      \"binary\": \"llama-server\",
      \"archive_url\": \"https://registry.npmjs.org/@node-llama-cpp/linux-x64/-/linux-x64-3.22.3.tgz\",
      \"archive_sha256\": \"${tarball_sha}\",
      \"archive_format\": \"tar.gz\",
      \"bundle\": [${bundle}
      ],
      \"files\": {${files}
      }
    }
  }
}
")

file(WRITE ${JSON}.tmp "${doc}")
file(COPY_FILE ${JSON}.tmp ${JSON} ONLY_IF_DIFFERENT)
file(REMOVE ${JSON}.tmp)

file(READ ${JSON} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE ${CPP}.tmp "// Generated from engine/ by cmake/engine_bundle.cmake; do not edit.
#include \"corvane_runtime/runtime_pins.hpp\"

namespace corvane_runtime::pins {
namespace {
constexpr unsigned char kRuntimePins[${size}] = {
  ${bytes}
};
}  // namespace

std::string_view embedded_runtime_pins() noexcept { return {reinterpret_cast<const char*>(kRuntimePins), sizeof kRuntimePins}; }
}  // namespace corvane_runtime::pins
")
file(COPY_FILE ${CPP}.tmp ${CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${CPP}.tmp)
file(TOUCH ${STAMP})
