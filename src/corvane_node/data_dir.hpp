// The installation's data directory and the identity seed kept in it.
#pragma once

#include <expected>
#include <filesystem>

#include "corvane_identity/installation.hpp"
#include "corvane_node/error.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node {

// Where the installation's files live: $LOCALAPPDATA/Corvane/Data when LOCALAPPDATA is set
// (moving an older $LOCALAPPDATA/Corvane layout into it once), else $HOME/.corvane, else the
// relative ".corvane". Never fails; the caller creates the directory.
std::filesystem::path default_data_dir();

// Reads the 32-byte seed "identity.seed" in `data_dir`, or creates it (mode 0600) when it is
// missing. Every failure is the `Io` case; a seed of another length is never replaced.
std::expected<corvane_identity::installation::InstallationIdentity, NodeError>
load_or_create_identity(const std::filesystem::path& data_dir,
                        const corvane_telemetry::Telemetry& telemetry);

}  // namespace corvane_node
