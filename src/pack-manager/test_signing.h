// Signing manifests with the build tree's test key, for tests and the tools that build
// test pack origins. The program itself never signs.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::test_signing {

// The build tree's private key (PEM) and its public half as a "pack-signing.pub" file.
std::filesystem::path test_private_key_path();
std::filesystem::path test_public_key_file();
// The 64 hex digits of the test key's public half.
std::string test_public_key_text();
// True when no signer key was configured, so that the shipped program trusts the test key
// too. (Test programs always trust the test key.)
bool shipped_program_trusts_test_key();

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The base64 Ed25519 signature of `payload`, or a message.
std::expected<std::string, std::string> sign_payload(
    std::string_view payload, const std::filesystem::path& private_key = test_private_key_path());

// `manifest` signed: its compact JSON text with "signature" holding the signature of its payload.
std::expected<std::string, std::string> signed_manifest_text(
    const Manifest& manifest, const std::filesystem::path& private_key = test_private_key_path());

// Reads a manifest text ("signature" may be absent or hold anything) and signs it.
std::expected<std::string, std::string> sign_manifest_text(
    std::string_view text, const std::filesystem::path& private_key = test_private_key_path());

}  // namespace vantorix::pack_manager::test_signing
