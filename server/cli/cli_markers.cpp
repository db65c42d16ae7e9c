// The marker commands: add-marker, edit, show, list, remove, import.
#include "server/cli/cli_commands.h"

#include <algorithm>
#include <set>

#include "server/intake/marker_content.h"
#include "server/intake/marker_registry.h"
#include "server/intake/picture_prefetch.h"

namespace orbisto::server::commands {

namespace fs = std::filesystem;
namespace {

void PrintQuality(const recognition::MarkerQuality& q, std::ostream& out, std::ostream& err) {
    out << "quality " << q.score << "/100 (" << q.feature_count << " features, "
        << static_cast<int>(q.coverage * 100 + 0.5) << "% of the picture covered, "
        << static_cast<int>(q.distinctiveness * 100 + 0.5) << "% distinctive)\n";
    if (q.poor) err << "warning: this picture will be recognised and tracked poorly: " << q.advice << "\n";
}

// Shows a video conversion's progress on one terminal line.
VideoProgress TerminalProgress(std::ostream& err) {
    // The callback keeps the last printed percentage in its own copy of `shown`, where -1 means
    // nothing printed yet. It holds `err` by reference, so the stream must outlive the callback
    // and whatever stores it.
    return [&err, shown = -1](double done) mutable {
        const int percent = static_cast<int>(done * 100.0);
        // The first call prints, then only steps of ten points or more, and 100 is let through
        // whatever came before. Calls at 3, 9 and 13 percent print 3 and 13.
        if (percent < 100 && shown >= 0 && percent - shown < 10) return;
        shown = percent;
        // The carriage return makes each figure overwrite the last one, and only the final one
        // ends the line. Without a newline the text could stay in the stream's buffer, hence the
        // flush.
        err << "\rstoring the video: " << percent << "%" << (percent >= 100 ? "\n" : "") << std::flush;
    };
}

// The --force hint appears only when look-alikes were reported; for other errors the message
// stands alone.
void PrintRefusal(const char* command, const std::string& error, const RegistrationReport& report, std::ostream& err) {
    err << "orbisto-server " << command << ": " << error;
    if (!report.look_alikes.empty()) err << " (--force registers it anyway)";
    err << "\n";
}

// Names are how operators address markers: a second marker of the same name is allowed but said.
void WarnOfNamesakes(Store& store, const MarkerRecord& marker, std::ostream& err) {
    std::string error;
    // The marker is already stored when this runs, so a failed lookup just drops the warning and
    // does not change the command's status.
    const auto namesakes = MarkersNamed(store, marker.name, marker.uid, &error);
    if (!namesakes || namesakes->empty()) return;
    err << "warning: " << namesakes->size() << (namesakes->size() == 1 ? " other marker is" : " other markers are")
        << " named \"" << marker.name << "\" (";
    // Two namesakes of "Door" give: 2 other markers are named "Door" (uid1, uid2). The uids are
    // listed because they are what tells the markers apart.
    for (std::size_t i = 0; i < namesakes->size(); ++i) err << (i > 0 ? ", " : "") << (*namesakes)[i].uid;
    err << "); address them by uid\n";
}

// Reads the content options shared by add-marker and edit; false after a usage complaint.
bool ReadContentOptions(const char* command, const cli::ParsedOptions& p, MarkerEdit& edit, std::ostream& err) {
    // An option that was not given leaves its field empty instead of getting a default here.
    // AddMarker relies on this to find missing options and to fill in its own defaults, and Edit
    // to see whether a name or picture was passed.
    edit.name = p.Value("--name");
    if (auto image = p.Value("--image")) edit.image = fs::path(*image);
    if (auto video = p.Value("--video")) edit.video = fs::path(*video);
    edit.model = p.Flag("--model");
    edit.special_template = p.Value("--special");
    edit.transform_json = p.Value("--transform");
    edit.force = p.Flag("--force");
    if (auto mode = p.Value("--aspect-mode")) {
        edit.aspect_mode = ParseInteger(*mode);
        // An empty result after parsing means the text was not a number. It has to be caught here,
        // as later code would take the empty field for an option that was not given.
        if (!edit.aspect_mode) {
            err << "orbisto-server " << command << ": --aspect-mode takes a number 0..4\n";
            return false;
        }
    }
    if (auto clip = p.Value("--clip")) {
        edit.clip = ParseInteger(*clip);
        if (!edit.clip) {
            err << "orbisto-server " << command << ": --clip takes a number\n";
            return false;
        }
    }
    // The three kinds of content exclude each other. None at all passes, since an edit may leave
    // the content alone; AddMarker makes its own check for that case.
    const int kinds = (edit.video ? 1 : 0) + (edit.model ? 1 : 0) + (edit.special_template ? 1 : 0);
    if (kinds > 1) {
        err << "orbisto-server " << command << ": give only one of --video F, --model, --special TEMPLATE\n";
        return false;
    }
    return true;
}

}  // namespace

// Option checks come before the store is opened, so a usage mistake returns kUsage without
// touching the data directory. The later steps run in order: build the request, register it, then
// print the result and its warnings.
int AddMarker(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    MarkerEdit given;
    if (!ReadContentOptions("add-marker", p, given, err)) return kUsage;
    if (!given.name || !given.image) {
        err << "orbisto-server add-marker: --name and --image are required\n" << HelpPointer("add-marker");
        return kUsage;
    }
    // ReadContentOptions has already refused two or more kinds, so once this check passes exactly
    // one is set. The branches that choose the kind below depend on that.
    if (!given.video && !given.model && !given.special_template) {
        err << "orbisto-server add-marker: give exactly one of --video F, --model, --special TEMPLATE\n"
            << HelpPointer("add-marker");
        return kUsage;
    }
    if (given.aspect_mode && !given.video) {
        err << "orbisto-server add-marker: --aspect-mode applies to --video only\n";
        return kUsage;
    }
    // This check and the next one tie --special and --clip together: both or neither. That is why
    // the clip can be dereferenced without a test where the Special request is filled in.
    if (given.special_template && !given.clip) {
        err << "orbisto-server add-marker: --special needs --clip K (a number)\n";
        return kUsage;
    }
    if (given.clip && !given.special_template) {
        err << "orbisto-server add-marker: --clip applies to --special only\n";
        return kUsage;
    }
    NewMarker m;
    m.name = *given.name;
    m.image = *given.image;
    m.transform_json = given.transform_json.value_or("");
    m.force = given.force;
    m.progress = TerminalProgress(err);
    if (given.video) {
        m.kind = ContentKind::Video;
        m.video = *given.video;
        // Mode 3 applies when --aspect-mode is not given.
        m.aspect_mode = given.aspect_mode.value_or(3);
    } else if (given.model) {
        m.kind = ContentKind::Model;
    } else {
        m.kind = ContentKind::Special;
        m.special_template = *given.special_template;
        m.clip = *given.clip;
    }
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    // The report is read on both paths: a refusal uses it to decide on the --force hint, and a
    // success uses it to warn of look-alikes.
    RegistrationReport report;
    auto registered = RegisterMarker(dir, *store, m, &error, &report);
    if (!registered) {
        PrintRefusal("add-marker", error, report, err);
        return kFailed;
    }
    const auto& r = registered->record;
    out << r.uid << "\t" << r.name << "\t" << ContentKindName(r.kind) << "\n";
    PrintQuality(registered->quality, out, err);
    // A marker can be registered and still have look-alikes, as with --force. The operator then
    // sees the same text as a refusal, but as a warning, and the status stays kOk.
    if (!report.look_alikes.empty()) err << "warning: " << LookAlikeRefusal(report.look_alikes) << "\n";
    WarnOfNamesakes(*store, r, err);
    return kOk;
}

int Edit(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    // The dispatcher has checked the number of positional arguments, so the first one exists.
    // Show, Remove and Import rely on the same check.
    const std::string& given = p.positionals[0];
    MarkerEdit edit;
    if (!ReadContentOptions("edit", p, edit, err)) return kUsage;
    edit.progress = TerminalProgress(err);
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    // The argument is turned into a uid first, and everything after works on that uid. An argument
    // that cannot be resolved ends the command before any change.
    const auto uid = ResolveMarker(*store, given, &error);
    if (!uid) {
        err << "orbisto-server edit: " << error << "\n";
        return kFailed;
    }
    RegistrationReport report;
    auto edited = EditMarker(dir, *store, *uid, edit, &error, &report);
    if (!edited) {
        // EditMarker can come back empty without a reason, which is taken to mean that the uid has
        // no marker. The message is filled in here so that the operator does not get a blank one.
        if (error.empty()) error = "no marker with uid " + *uid;
        PrintRefusal("edit", error, report, err);
        return kFailed;
    }
    const auto& r = edited->record;
    out << r.uid << "\t" << r.name << "\t" << ContentKindName(r.kind) << "\n";
    // The rating is printed only when a new picture was given, and namesakes are looked up only
    // when a name was given. An edit of the video alone prints just the marker's line.
    if (edit.image) PrintQuality(edited->quality, out, err);
    if (edit.name) WarnOfNamesakes(*store, r, err);
    return kOk;
}

int Show(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const std::string& given = p.positionals[0];
    // Show changes nothing, so it opens the store read-only.
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    const auto uid = ResolveMarker(*store, given, &error);
    // A failed resolve skips the lookup and leaves `m` empty, so both failures share the one exit
    // below, with the reason in `error`.
    auto m = uid ? store->FindMarker(*uid, &error) : std::nullopt;
    if (!m) {
        err << "orbisto-server show: " << error << "\n";
        return kFailed;
    }
    out << "uid\t" << m->uid << "\n";
    out << "name\t" << m->name << "\n";
    out << "type\t" << ContentKindName(m->kind) << "\n";
    out << "image\t" << (dir.Markers() / m->image_file).string() << "\n";
    if (m->kind == ContentKind::Video) {
        // A missing file does not fail the command. The path is still printed, marked "(missing)"
        // on `out`, and the advice on how to replace it goes to `err`.
        const bool missing = !VideoFilePresent(dir, *m);
        out << "video\t" << (dir.Media() / m->video_file).string() << (missing ? " (missing)" : "") << "\n";
        if (missing) WarnOfMissingVideo(*m, err);
        out << "aspect-mode\t" << m->aspect_mode << "\n";
    }
    // Special markers are described by template and clip; video and model markers are described by
    // their placement instead.
    if (m->kind == ContentKind::Special) {
        out << "template\t" << m->special_template << "\n";
        out << "clip\t" << m->special_clip << "\n";
    } else {
        out << "transform\t" << PlacementJson(m->placement) << "\n";
    }
    out << "registered\t" << UtcTime(m->created_at) << "\n";
    auto quality = store->FindQuality(m->uid, &error);
    if (quality) {
        out << "quality\t" << quality->score << "/100\n";
        out << "features\t" << quality->feature_count << "\n";
        out << "coverage\t" << static_cast<int>(quality->coverage * 100 + 0.5) << "%\n";
        out << "distinctive\t" << static_cast<int>(quality->distinctiveness * 100 + 0.5) << "%\n";
        if (quality->poor) out << "advice\t" << quality->advice << "\n";
    } else {
        out << "quality\tnot rated (registered before ratings were kept)\n";
    }
    // The statistics are fetched for all markers with a default filter, and this marker's row is
    // picked out by uid. Without such a row, or when the statistics cannot be read, the scan lines
    // are left out and the status is still kOk.
    if (auto stats = store->Stats({}, &error)) {
        for (const auto& s : stats->markers) {
            if (s.uid != m->uid) continue;
            out << "scans\t" << s.total << "\n";
            out << "first-scan\t" << UtcTime(s.first_at) << "\n";
            out << "last-scan\t" << UtcTime(s.last_at) << "\n";
        }
    }
    return kOk;
}

int List(const DataDir& dir, const cli::ParsedOptions&, std::ostream& out, std::ostream& err) {
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto markers = store->ListMarkers(&error);
    if (!markers) {
        err << "orbisto-server list: " << error << "\n";
        return kFailed;
    }
    for (const auto& m : *markers) {
        out << m.uid << "\t" << m.name << "\t" << ContentKindName(m.kind) << "\n";
        // Missing videos are reported on `err` between the rows, so `out` keeps one tab-separated
        // line per marker. The warnings do not affect the status.
        if (m.kind == ContentKind::Video && !VideoFilePresent(dir, m)) WarnOfMissingVideo(m, err);
    }
    return kOk;
}

int Remove(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const std::string& given = p.positionals[0];
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    const auto uid = ResolveMarker(*store, given, &error);
    // UnregisterMarker runs only on a resolved uid. It hands back the removed record, which is
    // where the confirmation gets the uid and name from once the marker is gone.
    auto removed = uid ? UnregisterMarker(dir, *store, *uid, &error) : std::nullopt;
    if (!removed) {
        err << "orbisto-server remove: " << (error.empty() ? "no marker with uid " + *uid : error) << "\n";
        return kFailed;
    }
    out << "removed " << removed->uid << "\t" << removed->name << "\n";
    return kOk;
}

// Rows are handled one at a time in the manifest's order, and a bad row is counted and passed
// over, so one mistake does not stop the rest. Rows registered before or after a failing row stay
// registered. That makes a second run after a correction cheap: finished rows are recognised and
// skipped.
int RegisterManifest(const char* command, const DataDir& dir, Store& store, const fs::path& folder,
                     const demo::DemoManifest& manifest, bool skip_registered_names, bool force, int threads,
                     std::ostream& out, std::ostream& err) {
    std::string error;
    // This list is read once and then kept up to date by hand: each new record is appended below,
    // so later rows are compared with earlier ones without asking the store again.
    auto existing = store.ListMarkers(&error);
    if (!existing) {
        err << "orbisto-server " << command << ": " << error << "\n";
        return kFailed;
    }
    // The set stays empty unless skipping by name was asked for, so the later contains() tests are
    // then false for each row. It holds the names registered before this run and is not extended
    // as rows go in.
    std::set<std::string> names;
    if (skip_registered_names) {
        for (const auto& m : *existing) names.insert(m.name);
    }
    // The pictures' features are the bulk of a row's cost: made ahead on worker threads, while the rows
    // are checked and stored here in the manifest's order (each look-alike check sees the rows before it).
    std::vector<fs::path> pictures;
    // Each row gets exactly one slot, with an empty path for a row that will be skipped. Leaving
    // the slot out would shift the later pictures, and prefetch.Take(row) would return another
    // row's features.
    for (const auto& d : manifest.markers) pictures.push_back(names.contains(d.name) ? fs::path() : folder / d.image);
    PicturePrefetch prefetch(std::move(pictures), threads, static_cast<std::size_t>(threads) * 2);
    store.KeepWordRowsInMemory();  // pictures of one batch share many words
    int failures = 0;
    int added = 0;
    int skipped = 0;
    for (std::size_t row = 0; row < manifest.markers.size(); ++row) {
        const auto& d = manifest.markers[row];
        if (names.contains(d.name)) {
            out << "already registered: " << d.name << "\n";
            // Skipped rows are counted apart from failures, so a run in which everything was
            // already registered ends with kOk.
            ++skipped;
            continue;
        }
        NewMarker m;
        m.name = d.name;
        m.image = folder / d.image;
        auto kind = ContentKindFromName(d.content);
        if (!kind) {
            err << "orbisto-server " << command << ": " << d.name << ": unknown content \"" << d.content
                << "\" (video, model or special)\n";
            ++failures;
            continue;
        }
        m.kind = *kind;
        // The empty case is kept apart because joining a folder with an empty name gives the
        // folder itself, which would look like a video path that was given.
        m.video = d.video.empty() ? fs::path() : folder / d.video;
        m.aspect_mode = d.aspect_mode;
        m.transform_json = d.transform;
        m.special_template = d.special_template;
        m.clip = d.clip;
        m.force = force;
        m.progress = TerminalProgress(err);
        // A manifest run again after a fix: the rows that went in the first time are left as they are.
        const auto same = std::find_if(existing->begin(), existing->end(),
                                       [&](const MarkerRecord& r) { return IsRegisteredAs(dir, r, m); });
        // This match is on the whole request through IsRegisteredAs, not on the name alone, so it
        // also works when skipping by name is off, as for import. It comes before RegisterMarker,
        // so such a row does not reach the look-alike check.
        if (same != existing->end()) {
            out << "already registered: " << d.name << "\t" << same->uid << "\n";
            ++skipped;
            continue;
        }
        RegistrationReport report;
        auto registered = RegisterMarker(dir, store, m, prefetch.Take(row), &error, &report);
        if (!registered) {
            const auto self = std::find_if(report.look_alikes.begin(), report.look_alikes.end(),
                                           [&](const LookAlike& l) { return l.name == d.name; });
            // A look-alike of the same name is taken to be this very row, registered earlier with
            // other content. The plain refusal would not help there, so the message names the uid
            // and points to `edit`. Look-alikes with other names keep the original error.
            if (report.kind == RefusalKind::LookAlike && self != report.look_alikes.end()) {
                error = "registered already as " + self->uid + " with other content; change it with `orbisto-server edit " +
                        self->uid + "`";
            }
            err << "orbisto-server " << command << ": " << d.name << ": " << error << "\n";
            ++failures;
            continue;
        }
        ++added;
        out << registered->record.uid << "\t" << registered->record.name << "\t"
            << ContentKindName(registered->record.kind) << "\n";
        WarnOfNamesakes(store, registered->record, err);
        // Without this, a later row equal to this one would not be found by the IsRegisteredAs
        // search.
        existing->push_back(registered->record);
    }
    // Five new rows, one bad and two skipped print "5 registered, 1 failed, 2 skipped"; the last
    // part is left out when nothing was skipped.
    out << added << " registered, " << failures << " failed"
        << (skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "") << "\n";
    // A single failed row is enough for kFailed, even though the others were stored.
    return failures == 0 ? kOk : kFailed;
}

// The manifest and --threads are both checked before the store is opened, so an unreadable folder
// or a wrong number ends the command without touching it.
int Import(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const std::string& folder = p.positionals[0];
    std::string error;
    auto manifest = demo::ReadDemoManifest(folder, &error);
    if (!manifest) {
        err << "orbisto-server import: " << error << "\n";
        return kFailed;
    }
    int threads = PrefetchThreads(8);
    if (auto given = p.Value("--threads")) {
        const auto n = ParseInteger(*given);
        // The range is tested on the 64-bit value, so the narrowing to int below cannot change it.
        if (!n || *n < 1 || *n > 64) {
            err << "orbisto-server import: --threads takes a number 1..64\n";
            return kUsage;
        }
        threads = static_cast<int>(*n);
    }
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    // Import does not skip by name: a row whose name is taken but whose content differs goes on to
    // registration, and only rows already registered with the same content are passed over.
    return RegisterManifest("import", dir, *store, folder, *manifest, false, p.Flag("--force"), threads, out, err);
}

}  // namespace orbisto::server::commands
