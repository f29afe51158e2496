// The `bundle build` and `bundle verify` sub-commands.
#include "cli.h"
#include "event_printers.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::cli {

namespace {

ExitStatus run_bundle_build(const BundleBuildArgs& args) {
  // Without --origin the default origin is handed over as a path; being an address, not a
  // folder, it fails as an unreadable path.
  const Path source = args.origin ? *args.origin : Path(pack_manager::default_pack_origin());
  auto index = pack_manager::build_bundle(source, args.out);
  if (!index) {
    print_err("bundle build failed: {}\n", pack_manager::fmt_pack_error(index.error()));
    return EXIT_FAILED;
  }
  print_out("built offline bundle at {}\n", display_path(args.out));
  print_bundle_listing(*index);
  return EXIT_OK;
}

ExitStatus run_bundle_verify(const BundleVerifyArgs& args) {
  auto index = pack_manager::verify_bundle(args.dir);
  if (!index) {
    print_err("bundle verify failed: {}\n", pack_manager::fmt_pack_error(index.error()));
    return EXIT_FAILED;
  }
  print_out("bundle OK — in lockstep with its manifest\n");
  print_bundle_listing(*index);
  return EXIT_OK;
}

}  // namespace

ExitStatus run_bundle(BundleCommand command) {
  if (const auto* build = std::get_if<BundleBuildArgs>(&command.command)) return run_bundle_build(*build);
  return run_bundle_verify(std::get<BundleVerifyArgs>(command.command));
}

}  // namespace vantorix::cli
