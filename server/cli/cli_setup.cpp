// Setting up a data directory: init, rotate-admin-token, seed-demo.
#include "server/cli/cli_commands.h"

#include <system_error>

#include "server/admin/admin_token.h"
#include "server/common/crypto.h"
#include "server/demo_content/demo_assets.h"
#include "server/intake/picture_prefetch.h"

namespace orbisto::server::commands {

namespace fs = std::filesystem;

// Can be run again on the same directory: stored credentials are kept, and an admin token is made
// only if no digest is stored yet. The steps build on each other, with folders first, then the
// database setting, then the store, then what goes into the store. The first failure ends the
// command with kFailed, and the steps already done stay in place.
int Init(const DataDir& dir, const cli::ParsedOptions&, std::ostream& out, std::ostream& err) {
    std::string error;
    if (!CreateDataDir(dir, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    // An empty URL stands for the database file inside the data directory, so there is no setting
    // to save in that case.
    if (!dir.database_url.empty() && !SaveDatabaseSetting(dir, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    auto store = Store::OpenFor(dir, /*create=*/true, &error);
    if (!store) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    std::string ignored;
    const auto existing = store->LoadCredentials(&ignored);
    if (existing) {
        out << "data directory " << dir.root.string() << " is already initialised (credentials kept)\n";
        out << "app id " << existing->app_id << "\n";
    } else {
        // RandomHex gives two characters per byte: the app id becomes "orbisto-" plus 16
        // characters, the key has 32 and the secret 64.
        auto app_id = RandomHex(8);
        auto key = RandomHex(16);
        auto secret = RandomHex(32);
        // All three are checked before anything is saved, so a failed generator cannot leave a
        // partial set of credentials.
        if (!app_id || !key || !secret) {
            err << "orbisto-server init: the system's random generator failed\n";
            return kFailed;
        }
        if (!store->SaveCredentials({"orbisto-" + *app_id, *key, *secret}, &error)) {
            err << "orbisto-server init: " << error << "\n";
            return kFailed;
        }
        out << "initialised " << dir.root.string() << "\n";
        out << "database "
            << (dir.database_url.empty() ? dir.Database().string()
                                         : "PostgreSQL (" + dir.DatabaseSetting().string() + ")")
            << "\n";
        out << "app id orbisto-" << *app_id << "\n";
        out << "API key and secret generated and stored in the database (owner-only)\n";
    }
    // A null digest has two meanings, told apart by `error`: empty text means that none is stored
    // yet, any other text that the read failed. This needs `error` to be still empty here, which
    // is why the steps above return as soon as they fail.
    auto digest = store->LoadAdminTokenDigest(&error);
    if (!digest && !error.empty()) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    if (!digest) {
        auto token = RotateAdminToken(*store, &error);
        if (!token) {
            err << "orbisto-server init: " << error << "\n";
            return kFailed;
        }
        out << "admin token " << *token << "\n";
        out << "(shown only now: keep it to sign in to the web console; `orbisto-server rotate-admin-token` "
               "makes a new one)\n";
    }
    return kOk;
}

int RotateToken(const DataDir& dir, const cli::ParsedOptions&, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto token = RotateAdminToken(*store, &error);
    if (!token) {
        err << "orbisto-server rotate-admin-token: " << error << "\n";
        return kFailed;
    }
    out << "admin token " << *token << "\n(the previous token no longer signs in)\n";
    return kOk;
}

// With --assets the folder is used as given and must already hold a manifest. Without it the
// folder inside the data directory is used, and is filled first if it has no manifest.
int SeedDemo(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    fs::path assets;
    std::string error;
    if (auto given = p.Value("--assets")) {
        assets = *given;
    } else {
        assets = dir.DemoAssets();
        std::error_code ec;
        // WriteDemoAssets writes manifest.json last, so a run that broke off halfway is made
        // again, while a finished set is reused. With `ec` a failed check does not throw but
        // counts as "not there".
        if (!fs::exists(assets / "manifest.json", ec)) {
            out << "making the demo content in " << assets.string() << "\n";
            if (!demo::WriteDemoAssets(assets, demo::DemoOptions{}, &error)) {
                err << "orbisto-server seed-demo: " << error << "\n";
                return kFailed;
            }
        }
    }
    // The manifest is read back from disk even when it was just written, so generated and supplied
    // folders pass the same checks.
    auto manifest = demo::ReadDemoManifest(assets, &error);
    if (!manifest) {
        err << "orbisto-server seed-demo: " << error << "\n";
        return kFailed;
    }
    return RegisterManifest("seed-demo", dir, *store, assets, *manifest, true, false, PrefetchThreads(8), out, err);
}

}  // namespace orbisto::server::commands
