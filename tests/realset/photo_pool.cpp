// The parts the packaged photographs play. Packages never cross parts:
// - markers: python3-skimage's sample photos, OpenCV's sample photos (opencv-doc), the photographers'
//   wallpapers of lomiri-wallpapers-16.04 (people, animals, food, streets, landscapes);
// - backgrounds and marker-free frames: mate-backgrounds, ukui-wallpapers, lomiri-wallpapers-20.04,
//   xfdesktop4-data, sway-backgrounds (soft nature photos, abstract art, a city);
// - distractor markers: plasma-workspace-wallpapers and gnome-backgrounds (photos and artwork).
// View pairs come from the marker packages (their first photo is a marker, never a distractor).
#include "realset/photo_pool.h"

namespace orbisto::realset {
namespace {

// Turns bare file names into pool entries that carry their path inside the photo cache. With
// folder "opencv", the name "baboon.jpg" becomes "opencv/baboon.jpg"; an empty folder leaves the
// name as it is. Entries keep the order of the list, and each one gets the same package name.
std::vector<PoolPhoto> InFolder(const std::string& folder, const std::string& package,
                                const std::vector<std::string>& files) {
    std::vector<PoolPhoto> out;
    // The slash goes in only after a non-empty folder. A name with a leading slash would be an
    // absolute path, and joining it to the cache folder with std::filesystem would drop the cache
    // folder altogether.
    for (const auto& f : files) out.push_back({folder.empty() ? f : folder + "/" + f, package});
    return out;
}

// Copies the entries to the end, so the order of the Append calls is the order of the finished
// pool. The two vectors must be different objects, since a vector may not insert a range of its
// own elements.
void Append(std::vector<PoolPhoto>& to, const std::vector<PoolPhoto>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

// The list is built on the first call and kept until the program ends, so callers may hold the
// reference. Initialising a function-local static is thread-safe in C++, which makes concurrent
// first calls fine. The order is part of the result: CameraOptions::max_markers is described as
// taking the first N marker photos, so new entries are least disruptive at the end.
const std::vector<PoolPhoto>& MarkerPool() {
    // The lambda is called on the spot, which lets the vector be filled in several steps and still
    // be const afterwards.
    static const std::vector<PoolPhoto> pool = [] {
        std::vector<PoolPhoto> p;
        Append(p, InFolder("", "python3-skimage",
                           {"astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "camera.png", "coins.png",
                            "hubble.jpg"}));
        Append(p, InFolder("opencv", "opencv-doc",
                           {"baboon.jpg", "fruits.jpg", "home.jpg", "building.jpg", "messi5.jpg", "starry_night.jpg",
                            "butterfly.jpg", "apple.jpg", "orange.jpg", "smarties.png", "squirrel_cls.jpg",
                            "stuff.jpg", "board.jpg"}));
        Append(p, InFolder("lomiri-16.04", "lomiri-wallpapers-16.04",
                           {"Bridge_by_Sander_Klootwijk.jpg", "Dragonfly_by_Bolly.jpg", "Picture_0B_by_freespace.jpg",
                            "Picture_1A_by_freespace.jpg", "Wine_by_Jakkub_Mede.jpg",
                            "aitzgorri_by_Aitzol_Berasategi.jpg", "analogpattern_by_Peter_Nerlich.jpg",
                            "free_by_Peter_Nerlich.jpg", "friends_by_Aitzol_Berasategi.jpg",
                            "greentock_by_Peter_Nerlich.jpg", "life_by_Aitzol_Berasategi.jpg",
                            "picosdeeuropa_by_Aitzol_Berasategi.jpg", "seeding_by_Clements_Engelhardt.jpg",
                            "sunset_by_Aitzol_Berasategi.jpg", "umang_by_Abhishek_Mudgal.jpg"}));
        return p;
    }();
    return pool;
}

// Built once and shared in the same way as MarkerPool. Roles here are independent of those in
// real_set.cpp: Dune.jpg and Elephants.jpg are backgrounds in this pool, while MarkerPhotos there
// cuts markers from them. Moving a photo in one set therefore doesn't move it in the other.
const std::vector<PoolPhoto>& BackgroundPool() {
    static const std::vector<PoolPhoto> pool = [] {
        std::vector<PoolPhoto> p;
        Append(p, InFolder("mate", "mate-backgrounds",
                           {"Aqua.jpg",
                            "Arc-Colors-Transparent-Wallpaper.png",
                            "Blinds.jpg",
                            "Dune.jpg",
                            "Elephants.jpg",
                            "Float-into-MATE.png",
                            "Flow.png",
                            "FreshFlower.jpg",
                            "Garden.jpg",
                            "GreenMeadow.jpg",
                            "GreenTraditional.jpg",
                            "Gulp.png",
                            "LadyBird.jpg",
                            "MATE-Stripes-Dark.png",
                            "MATE-Stripes-Light.png",
                            "RainDrops.jpg",
                            "Silk.png",
                            "Spring.png",
                            "Storm.jpg",
                            "Stripes.png",
                            "TwoWings.jpg",
                            "Ubuntu-Mate-Cold-no-logo.png",
                            "Ubuntu-Mate-Dark-no-logo.png",
                            "Ubuntu-Mate-Radioactive-no-logo.png",
                            "Ubuntu-Mate-Warm-no-logo.png",
                            "Waves.png",
                            "Wood.jpg",
                            "YellowFlower.jpg"}));
        Append(p, InFolder("ukui", "ukui-wallpapers",
                           {"2004default.jpg", "calla.png", "city.png", "desert.png", "firstgeneration.jpg",
                            "fluent-color.png", "focal-ubuntukylin.png", "goldfish.png", "rhythm.jpg", "rollpaper.png",
                            "string.jpg", "the-mouse.jpg"}));
        // The release number in the folder keeps this package apart from "lomiri-16.04", whose
        // photos are markers. Mixing up the two prefixes would point at files under the wrong
        // folder and blur the line between the parts.
        Append(p, InFolder("lomiri-20.04", "lomiri-wallpapers-20.04",
                           {"Fossa_by_Jasper_Roks.jpg", "Infinite-Sea_by_Aury88.jpg", "Kleiber_by_Lukas_Baubkus.jpg",
                            "Painting-Colors_by__herobrine7gamer.jpg"}));
        Append(p, InFolder("xfce", "xfdesktop4-data",
                           {"xfce-blue.jpg", "xfce-stripes.png", "xfce-teal.jpg", "xfce-verticals.png"}));
        Append(p, InFolder("sway", "sway-backgrounds", {"Sway_Wallpaper_Blue_2048x1536.png"}));
        return p;
    }();
    return pool;
}

// Built once and shared like the other pools. Folder prefixes also keep similar names distinct,
// such as "plasma/Flow.jpg" here and "mate/Flow.png" among the backgrounds. Distractors are asked
// for by number, so treat the order of this list as part of what a number means.
const std::vector<PoolPhoto>& DistractorPool() {
    static const std::vector<PoolPhoto> pool = [] {
        std::vector<PoolPhoto> p;
        Append(p, InFolder("plasma", "plasma-workspace-wallpapers",
                           {"Altai.png",       "Autumn.jpg",    "BytheWater.jpg",  "Canopee.png",     "Cascade.png",
                            "Cluster.png",     "ColdRipple.jpg", "ColorfulCups.jpg", "DarkestHour.jpg", "Elarun.png",
                            "EveningGlow.jpg", "FallenLeaf.jpg", "Flow-dark.jpg",   "Flow.jpg",        "FlyingKonqui.png",
                            "Grey.jpg",        "Honeywave.jpg", "IceCold.png",     "Kay-dark.png",    "Kay.png",
                            "Kite.jpg",        "Kokkini.png",   "MilkyWay.png",    "OneStandsOut.jpg", "Opal.png",
                            "PastelHills.jpg", "Patak-dark.png", "Patak.png",       "Path.jpg",        "SafeLanding.jpg",
                            "Shell.jpg",       "Volna.jpg",     "summer_1am.jpg"}));
        // These are WebP files, so the image library that reads them needs WebP support; without
        // it they fail to decode even when they are present.
        Append(p, InFolder("gnome", "gnome-backgrounds",
                           {"adwaita-d.webp", "adwaita-l.webp", "grid-d.webp", "grid-l.webp", "licorice-d.webp",
                            "licorice-l.webp", "pixels-d.webp", "pixels-l.webp", "symbolic-d.webp", "symbolic-l.webp",
                            "truchet-d.webp", "truchet-l.webp", "wood-d.webp", "wood-l.webp"}));
        return p;
    }();
    return pool;
}

// Each entry gives a label, the marker's photo, the query photo and the box to cut from the first.
// Paths are written out in full, folder included, because they don't pass through InFolder. Box
// values are shares, so x + w and y + h must not exceed 1. For the motorcycle, {0.2, 0.125, 0.6,
// 0.75} on a 1000x800 photo means a 600x600 cut at (200, 100), the same region BuildRealSet takes
// with integer arithmetic.
const std::vector<ViewPair>& ViewPairs() {
    // Where the two photos overlap was judged by eye; the box only needs to lie inside the overlap.
    static const std::vector<ViewPair> pairs = {
        {"motorcycle (stereo)",
         {"motorcycle_left.png", "python3-skimage"},
         {"motorcycle_right.png", "python3-skimage"},
         {0.2, 0.125, 0.6, 0.75}},
        {"graffiti (another viewpoint)",
         {"opencv/graf1.png", "opencv-doc"},
         {"opencv/graf3.png", "opencv-doc"},
         {0.2, 0.15, 0.6, 0.7}},
        {"box (on its own, then in a scene)",
         {"opencv/box.png", "opencv-doc"},
         {"opencv/box_in_scene.png", "opencv-doc"},
         {0.0, 0.0, 1.0, 1.0}},
        {"aloe (stereo)",
         {"opencv/aloeL.jpg", "opencv-doc"},
         {"opencv/aloeR.jpg", "opencv-doc"},
         {0.2, 0.1, 0.6, 0.8}},
        {"leuven (another exposure)",
         {"opencv/leuvenA.jpg", "opencv-doc"},
         {"opencv/leuvenB.jpg", "opencv-doc"},
         {0.15, 0.15, 0.7, 0.7}},
        {"aerial (another pass)",
         {"opencv/aero1.jpg", "opencv-doc"},
         {"opencv/aero3.jpg", "opencv-doc"},
         {0.2, 0.2, 0.6, 0.6}},
        {"basketball (a moment later)",
         {"opencv/basketball1.png", "opencv-doc"},
         {"opencv/basketball2.png", "opencv-doc"},
         {0.1, 0.1, 0.8, 0.8}},
        {"rubber whale (a moment later)",
         {"opencv/rubberwhale1.png", "opencv-doc"},
         {"opencv/rubberwhale2.png", "opencv-doc"},
         {0.1, 0.1, 0.8, 0.8}},
        {"desk (stereo)",
         {"opencv/left.jpg", "opencv-doc"},
         {"opencv/right.jpg", "opencv-doc"},
         {0.2, 0.1, 0.6, 0.8}},
    };
    return pairs;
}

}  // namespace orbisto::realset
