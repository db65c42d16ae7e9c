// The cake-baking scenario: girl characters, props, effects, variants and the looping sequence.
#include "scenario/content/kesta_cake_scenario.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/playable_director.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/sequence.h"
#include "platform/runtime/texture.h"
#include "scenario/content/melody_synth.h"
#include "scenario/content/primitive_meshes.h"
#include "scenario/items_animation_controller.h"
#include "scenario/kesta_interactivnoe_vzaimodeistvie.h"
#include "scenario/kesta_scenario_controller.h"
#include "scenario/material_color_lerp.h"
#include "scenario/movement_item.h"
#include "scenario/particles_color_animator.h"
#include "scenario/rotate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::scenario::content {
namespace {

using rt::AnimatedProperty;
using rt::AnimationClip;
using rt::AnimationCurve;
using rt::Color;
using rt::Vec3;
using Vector = rt::AnimationClip::Vector;

// Builds the cake scenario in code. MakeAssets creates the shared meshes, materials, clips and
// sounds once, MakeScenarios derives three variants, and RegisterKestaCakeScenario registers a
// template whose callback runs BuildScenario with both. The callbacks hold the assets by shared
// pointer, so these outlive registration. Clips reach objects through paths and track bindings, so
// names, rest poses and times in MakeClips must agree with the objects made in BuildGirl and
// BuildScenario.
constexpr double kSequenceSeconds = 10.0;

rt::MaterialPtr MakeMaterial(std::string name, Color color, rt::TexturePtr texture = nullptr) {
    auto m = std::make_shared<rt::Material>();
    m->name = std::move(name);
    m->color = color;
    m->texture = std::move(texture);
    return m;
}

// Rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. The clamp comes first because casting a
// float outside the byte's range is undefined.
uint8_t Byte(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// A pack face: bands of the brand colour around a light label.
rt::TexturePtr MakePackTexture(Color brand, Color accent) {
    constexpr int w = 32, h = 64;
    // Four bytes per pixel, row after row: 32 * 64 * 4 = 8192.
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Color c = brand;
            // Integer division gives 21 and 42, so the label covers rows 22 to 41. Columns 5 to 26
            // are light and the edges take the accent.
            if (y > h / 3 && y < 2 * h / 3) {
                c = (x > 4 && x < w - 5) ? Color{0.98f, 0.96f, 0.9f, 1.0f} : accent;
            } else if ((y / 4) % 4 == 0) {
                // One group of four rows in sixteen: rows 0-3, 16-19 and 48-51. Rows 32-35 would
                // match too, but the label has already claimed them.
                c = accent;
            }
            uint8_t* p = &pixels[static_cast<size_t>((y * w + x) * 4)];
            p[0] = Byte(c.r);
            p[1] = Byte(c.g);
            p[2] = Byte(c.b);
            p[3] = 255;
        }
    }
    auto texture = std::make_shared<rt::Texture>();
    texture->SetPixels(w, h, std::move(pixels));
    return texture;
}

// Mesh and material may be null: BuildScenario adds the pack without a material and the cake
// without a mesh, then hands the controller references to those components.
rt::GameObject& AddMeshObject(rt::GameObject& parent, std::string name, rt::MeshPtr mesh, rt::MaterialPtr material,
                              Vec3 position = Vec3(0.0f)) {
    rt::GameObject& object = parent.scene().CreateObject(std::move(name), &parent);
    object.SetLocalPosition(position);
    object.AddComponent<rt::MeshFilter>().mesh = std::move(mesh);
    object.AddComponent<rt::MeshRenderer>().sharedMaterial = std::move(material);
    return object;
}

// The values in which one girl differs from another. The name also goes into her material names
// and her template name.
struct GirlLook {
    std::string name;
    Color dress;
    Color hair;
    bool bun = false;  // a bun on top, else a ponytail at the back
    // A uniform scale of the whole girl, not of her height alone: 0.95 also makes her 5% narrower.
    float height = 1.0f;
};

// Assets shared by every instance of the template.
struct Assets {
    // Geometry common to the variants. The cakes are missing here because they differ by variant
    // and are made in MakeScenarios.
    rt::MeshPtr table, bowl, tin, tinMix, pack, spoon, whisk;
    rt::MeshPtr girlBody, girlHead, girlHair, girlBun, girlPonytail, girlArm, girlHand, girlEye;
    rt::MaterialPtr wood, tableTop, bowlWhite, metal, batter, sponge, skin, eye, silver;
    // Filled by MakeClips. BuildScenario puts these same clips on the tracks of each scene it
    // builds.
    rt::AnimationClipPtr girlAnim, packAnim, flourAnim, bowlAnim, mixAnim, tinAnim, cakeAnim, spoonAnim;
    std::vector<KestaScenarioPtr> scenarios;
    // First index: the variant, in the order of MakeScenarios. Second: 0 for the jingle at the
    // start, 1 for the chime at 7 seconds.
    rt::AudioClipPtr sounds[3][2];
};

// The object names are the paths that GirlAnim uses ("ArmLeft", "ArmRight", "Body", "Head",
// "Whisk"); a renamed part would no longer be found by its curve or event.
void BuildGirl(rt::GameObject& root, const Assets& a, const GirlLook& look) {
    rt::Scene& scene = root.scene();
    root.SetLocalScale(Vec3(look.height));
    auto& items = root.AddComponent<ItemsAnimationController>();
    // Made for each girl built, since dress and hair colours vary; skin, eyes and whisk use the
    // shared materials.
    auto dress = MakeMaterial(look.name + "Dress", look.dress);
    auto hair = MakeMaterial(look.name + "Hair", look.hair);

    AddMeshObject(root, "Body", a.girlBody, dress);
    rt::GameObject& head = AddMeshObject(root, "Head", a.girlHead, a.skin, {0.0f, 0.26f, 0.0f});
    // Hair, bun or ponytail, and eyes are children of the head, so they follow its tilt in
    // GirlAnim.
    AddMeshObject(head, "Hair", a.girlHair, hair, {0.0f, 0.012f, 0.008f});
    if (look.bun) {
        AddMeshObject(head, "Bun", a.girlBun, hair, {0.0f, 0.065f, 0.01f});
    } else {
        AddMeshObject(head, "Ponytail", a.girlPonytail, hair, {0.0f, -0.01f, 0.06f});
    }
    // The character faces -z, towards the viewer.
    AddMeshObject(head, "EyeLeft", a.girlEye, a.eye, {-0.02f, 0.005f, -0.05f});
    AddMeshObject(head, "EyeRight", a.girlEye, a.eye, {0.02f, 0.005f, -0.05f});

    // Builds an arm as an empty pivot at the shoulder with the mesh and hand below it. The clip
    // turns the pivot, so the arm swings from the shoulder and the hand goes along.
    auto arm = [&](const char* name, const char* handName, float x) -> rt::GameObject& {
        rt::GameObject& pivot = scene.CreateObject(name, &root);
        pivot.SetLocalPosition({x, 0.19f, 0.0f});
        AddMeshObject(pivot, std::string(name) + "Mesh", a.girlArm, dress);
        // The hand rests at 0.19 - 0.125 = 0.065 above the root, the height at which the whisk is
        // placed below; change them together.
        return AddMeshObject(pivot, handName, a.girlHand, a.skin, {0.0f, -0.125f, 0.0f});
    };
    items.leftHand = arm("ArmLeft", "LeftHand", -0.06f).ref();
    items.rightHand = arm("ArmRight", "RightHand", 0.06f).ref();
    // Starts where the right hand is; the sequence puts it into that hand.
    AddMeshObject(root, "Whisk", a.whisk, a.silver, {0.06f, 0.065f, -0.005f});
}

// The callback copies the look and shares the assets, so it can run long after this function has
// returned. The name becomes "KestaGirlBerry", for example.
rt::TemplatePtr MakeGirlTemplate(const std::shared_ptr<const Assets>& assets, GirlLook look) {
    auto t = std::make_shared<rt::Template>();
    t->name = "KestaGirl" + look.name;
    t->build = [assets, look](rt::GameObject& root) { BuildGirl(root, *assets, look); };
    return t;
}

// Long by nature: the scenario's keyframes, one clip after another.
void MakeClips(Assets& a) {
    const auto T = static_cast<float>(kSequenceSeconds);
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "GirlAnim";
        // As long as the sequence, so times in this clip are also times in the loop.
        clip->length = T;
        // A wave with the left arm, then the right arm stirs while the bowl blends, and a little bob throughout.
        clip->Animate("ArmLeft", AnimatedProperty::LocalEulerZ,
                      AnimationCurve::Polyline({{0.0f, 0.0f},
                                                {0.4f, -140.0f},
                                                {0.7f, -110.0f},
                                                {1.0f, -140.0f},
                                                {1.3f, -110.0f},
                                                {1.7f, 0.0f},
                                                {T, 0.0f}}));
        // Eight keys from 2.5 to 4.25, a quarter second apart, alternate between 20 and -20
        // degrees. The zero keys at 2.4 and 4.7 keep the arm still before and after.
        std::vector<std::pair<float, float>> stir{{0.0f, 0.0f}, {2.4f, 0.0f}};
        for (int i = 0; i < 8; ++i) {
            stir.emplace_back(2.5f + 0.25f * static_cast<float>(i), i % 2 == 0 ? 20.0f : -20.0f);
        }
        stir.emplace_back(4.7f, 0.0f);
        stir.emplace_back(T, 0.0f);
        clip->Animate("ArmRight", AnimatedProperty::LocalEulerZ, AnimationCurve::Polyline(stir));
        // Raises the arm by 2.4, just before the first swing at 2.5, and holds it up until 4.6.
        clip->Animate("ArmRight", AnimatedProperty::LocalEulerX,
                      AnimationCurve::Polyline(
                          {{0.0f, 0.0f}, {2.0f, 0.0f}, {2.4f, 70.0f}, {4.6f, 70.0f}, {5.0f, 0.0f}, {T, 0.0f}}));
        // Eleven keys, one per second from 0 to 10, with 0.01 at the odd ones. Keys 0 and 10 are
        // both zero, so the loop closes without a jump; the count assumes a sequence of ten
        // seconds.
        std::vector<std::pair<float, float>> bob;
        for (int i = 0; i <= 10; ++i) {
            bob.emplace_back(static_cast<float>(i), i % 2 == 0 ? 0.0f : 0.01f);
        }
        // Moves the body mesh only: head and arms are its siblings under the root, not its
        // children.
        clip->Animate("Body", AnimatedProperty::LocalPositionY, AnimationCurve::Polyline(bob));
        // The second sway starts at 7.0, the moment the cake replaces the tin.
        clip->Animate(
            "Head", AnimatedProperty::LocalEulerZ,
            AnimationCurve::Polyline(
                {{0.0f, 0.0f}, {1.0f, 8.0f}, {2.0f, 0.0f}, {7.0f, 0.0f}, {7.5f, -10.0f}, {8.5f, 10.0f}, {9.5f, 0.0f}}));
        rt::AnimationEventArgument whisk;
        whisk.objectPath = "Whisk";
        // At 0.3, well before the stirring at 2.5, so the whisk is in the hand by then. The
        // argument is the whisk's path below the girl.
        clip->AddEvent(0.3f, "RightHandConnect", whisk);
        a.girlAnim = clip;
    }
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "PackAnim";
        clip->length = T;
        // rest repeats the position BuildScenario gives the pack; if they differ, the pack jumps
        // when the sequence starts.
        const Vec3 rest(0.17f, 0.12f, 0.02f), pour(0.04f, 0.3f, 0.0f);
        // An empty path means the object the track is bound to. The pack stays at the pouring
        // point from 1.0 to 3.0, the same span in which the flour is active.
        clip->AnimateVector("", Vector::LocalPosition,
                            {{0.0f, rest}, {0.6f, rest}, {1.0f, pour}, {3.0f, pour}, {3.5f, rest}, {T, rest}}, true);
        // Uses the key times of the position curve, so the pack tips while it travels and is
        // upright again on arrival.
        clip->AnimateVector("", Vector::LocalEuler,
                            {{0.0f, Vec3(0.0f)},
                             {0.6f, Vec3(0.0f)},
                             {1.0f, Vec3(0, 0, 120)},
                             {3.0f, Vec3(0, 0, 120)},
                             {3.5f, Vec3(0.0f)},
                             {T, Vec3(0.0f)}},
                            true);
        // The two events fall on the keys where the pack leaves its rest pose, 0.6, and is back in
        // it, 3.5.
        clip->AddEvent(0.6f, "MoveTo");
        clip->AddEvent(3.5f, "DissAppear");
        a.packAnim = clip;
    }
    // Makes a clip that fades the field "alpha" in over 0.3 seconds after on and out over 0.3
    // before off. For 1.0 and 3.0 the keys are 1.0, 1.3, 2.7 and 3.0. The keys stay in order only
    // while off is at least 0.6 after on and not beyond T.
    auto alphaClip = [T](const char* name, float on, float off) {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = name;
        clip->length = T;
        clip->AnimateField(
            "", "alpha",
            AnimationCurve::Polyline(
                {{0.0f, 0.0f}, {on, 0.0f}, {on + 0.3f, 1.0f}, {off - 0.3f, 1.0f}, {off, 0.0f}, {T, 0.0f}}));
        return clip;
    };
    // These windows match the activation tracks in BuildScenario: 1.0 + 2.0 = 3.0 for the flour
    // and 4.5 + 1.5 = 6.0 for the mix. A longer activation would show nothing more, a shorter one
    // would cut the fade.
    a.flourAnim = alphaClip("FlourAnim", 1.0f, 3.0f);
    a.mixAnim = alphaClip("MixAnim", 4.5f, 6.0f);
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "BowlAnim";
        clip->length = T;
        // Blends from 2.5 to 4.3, during the stirring, and returns to 0 in the last half second so
        // that the next pass starts unmixed.
        clip->AnimateField(
            "", "lerp", AnimationCurve::Polyline({{0.0f, 0.0f}, {2.5f, 0.0f}, {4.3f, 1.0f}, {9.5f, 1.0f}, {T, 0.0f}}));
        // rest repeats the bowl's position in BuildScenario; tilt lifts it towards the tin, which
        // stands at x = 0.36.
        const Vec3 rest(-0.05f, 0.02f, 0.0f), tilt(0.2f, 0.2f, 0.0f);
        // The bowl is over the tin from 4.6 to 6.0, while the mix particles run and the batter
        // rises in the tin.
        clip->AnimateVector("", Vector::LocalPosition,
                            {{0.0f, rest}, {4.3f, rest}, {4.6f, tilt}, {6.0f, tilt}, {6.4f, rest}, {T, rest}}, true);
        clip->AnimateVector("", Vector::LocalEuler,
                            {{0.0f, Vec3(0.0f)},
                             {4.3f, Vec3(0.0f)},
                             {4.6f, Vec3(0, 0, -70)},
                             {6.0f, Vec3(0, 0, -70)},
                             {6.4f, Vec3(0.0f)},
                             {T, Vec3(0.0f)}},
                            true);
        a.bowlAnim = clip;
    }
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "TinAnim";
        clip->length = T;
        // The batter rises from 5% to full height during the pour. Its drop back to 5% at the loop
        // goes unseen, because the tin is switched off from 7.0 to the end.
        clip->Animate("CakeTinMix", AnimatedProperty::LocalScaleY,
                      AnimationCurve::Polyline({{0.0f, 0.05f}, {4.6f, 0.05f}, {6.0f, 1.0f}, {T, 1.0f}}));
        a.tinAnim = clip;
    }
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "CakeAnim";
        // Shorter than the other clips: it is placed at 7.0 and ends with the sequence at 10.0, so
        // its key times count from the cake's appearance.
        clip->length = 3.0f;
        // Pops up from nothing, overshoots to 1.1 at 0.35 and settles at 1.0 by 0.5.
        clip->AnimateVector("", Vector::LocalScale,
                            {{0.0f, Vec3(0.0f)}, {0.35f, Vec3(1.1f)}, {0.5f, Vec3(1.0f)}, {3.0f, Vec3(1.0f)}});
        // Half a turn in three seconds, 60 degrees per second.
        clip->Animate("", AnimatedProperty::LocalEulerY, AnimationCurve::Linear(0.0f, 0.0f, 3.0f, 180.0f));
        a.cakeAnim = clip;
    }
    {
        auto clip = std::make_shared<AnimationClip>();
        clip->name = "SpoonAnim";
        clip->length = T;
        rt::AnimationEventArgument spoon;
        // Relative to SpoonPivot, the object this clip's track is bound to.
        spoon.objectPath = "Spoon";
        // Into the bowl for the stirring, out again before the bowl is tipped.
        clip->AddEvent(2.5f, "RotateItem", spoon);
        // 4.3 is also the last key at which the bowl is still upright.
        clip->AddEvent(4.3f, "RotateItem", spoon);
        a.spoonAnim = clip;
    }
}

// Runs once per registration. The result is returned as const because the scenes built later share
// it.
std::shared_ptr<const Assets> MakeAssets() {
    auto a = std::make_shared<Assets>();
    // Moved down by half its thickness, so the table's surface is at y = 0 and props can stand at
    // height zero.
    a->table = MakeBox("Table", {1.0f, 0.04f, 0.5f}, {0.0f, -0.02f, 0.0f});
    a->bowl = MakeFrustum("Bowl", 0.055f, 0.09f, 0.09f);
    a->tin = MakeFrustum("CakeTin", 0.1f, 0.105f, 0.07f);
    // Slightly narrower and lower than the tin, so the batter at full scale stays inside it.
    a->tinMix = MakeFrustum("CakeTinMix", 0.095f, 0.095f, 0.06f, 24, 0.005f);
    a->pack = MakeBox("Pack", {0.1f, 0.2f, 0.06f});
    // Handle and scoop are merged into one mesh, so one object with one material draws the spoon.
    a->spoon = Merge("Spoon", {MakeBox("SpoonHandle", {0.02f, 0.01f, 0.45f}, {0.0f, 0.0f, 0.225f}),
                               MakeSphere("SpoonScoop", 0.04f, 8, 12, {0.0f, 0.0f, 0.48f})});
    a->whisk = Merge("Whisk", {MakeBox("WhiskHandle", {0.012f, 0.07f, 0.012f}, {0.0f, 0.0f, 0.0f}),
                               MakeSphere("WhiskLoops", 0.022f, 8, 10, {0.0f, -0.055f, 0.0f})});
    a->girlBody = MakeFrustum("GirlBody", 0.075f, 0.035f, 0.21f);
    a->girlHead = MakeSphere("GirlHead", 0.055f);
    a->girlHair = MakeSphere("GirlHair", 0.058f, 10, 14);
    a->girlBun = MakeSphere("GirlBun", 0.028f, 8, 12);
    a->girlPonytail = MakeBox("GirlPonytail", {0.03f, 0.09f, 0.03f}, {0.0f, -0.04f, 0.0f});
    a->girlArm = MakeBox("GirlArm", {0.024f, 0.12f, 0.024f}, {0.0f, -0.06f, 0.0f});
    a->girlHand = MakeSphere("GirlHand", 0.018f, 6, 8);
    a->girlEye = MakeSphere("GirlEye", 0.008f, 4, 6);

    a->wood = MakeMaterial("Wood", {0.62f, 0.42f, 0.24f, 1.0f});
    a->tableTop = MakeMaterial("TableTop", {0.93f, 0.88f, 0.80f, 1.0f});
    a->bowlWhite = MakeMaterial("Bowl", {1.0f, 1.0f, 1.0f, 1.0f});
    a->metal = MakeMaterial("Tin", {0.55f, 0.57f, 0.62f, 1.0f});
    a->batter = MakeMaterial("TinMix", {0.95f, 0.85f, 0.55f, 1.0f});
    a->sponge = MakeMaterial("Cake", {0.93f, 0.72f, 0.45f, 1.0f});
    a->skin = MakeMaterial("Skin", {0.98f, 0.83f, 0.72f, 1.0f});
    a->eye = MakeMaterial("Eye", {0.12f, 0.1f, 0.1f, 1.0f});
    a->silver = MakeMaterial("Silver", {0.82f, 0.84f, 0.88f, 1.0f});
    // Fills the clip pointers before the assets are shared as const.
    MakeClips(*a);

    // Sounds: a jingle at the start of each pass and a chime when the cake comes out, one voice per variant.
    const std::vector<Note> jingles[3] = {
        {{72, 0.5f}, {76, 0.5f}, {79, 0.5f}, {84, 1.0f}, {79, 0.5f}, {84, 1.5f}},
        {{74, 0.5f}, {77, 0.25f}, {81, 0.25f}, {86, 0.5f}, {84, 0.5f}, {81, 0.5f}, {86, 1.5f}},
        {{60, 0.75f}, {63, 0.25f}, {67, 0.5f}, {70, 0.5f}, {67, 0.5f}, {72, 1.5f}},
    };
    const std::vector<Note> chimes[3] = {
        {{84, 0.5f}, {88, 0.5f}, {91, 1.0f}},
        {{86, 0.25f}, {89, 0.25f}, {93, 1.0f}},
        {{72, 0.5f}, {75, 0.5f}, {79, 1.0f}},
    };
    const Voice voices[3] = {Voice::Bell, Voice::Pluck, Voice::Flute};
    // The same three names serve as soundTrackName in MakeScenarios and as track names in
    // BuildScenario. Keep the lists equal and in the same order, or a variant would name another's
    // track or none.
    const char* soundNames[3] = {"SoundClassic", "SoundBerry", "SoundChoco"};
    for (int i = 0; i < 3; ++i) {
        a->sounds[i][0] = SynthesiseMelody(std::string(soundNames[i]) + "Jingle", jingles[i], 150.0f, voices[i]);
        a->sounds[i][1] = SynthesiseMelody(std::string(soundNames[i]) + "Chime", chimes[i], 150.0f, voices[i]);
    }
    return a;
}

// The arrays run in parallel: index i picks the girl, cake, colours and sound name of one variant,
// and the sounds in the assets follow the same order.
std::vector<KestaScenarioPtr> MakeScenarios(const std::shared_ptr<const Assets>& assets) {
    const GirlLook girls[3] = {
        {"Classic", {0.95f, 0.45f, 0.6f, 1.0f}, {0.45f, 0.27f, 0.14f, 1.0f}, false, 1.0f},
        {"Berry", {0.3f, 0.5f, 0.95f, 1.0f}, {0.98f, 0.85f, 0.45f, 1.0f}, true, 0.95f},
        {"Chocolate", {0.3f, 0.75f, 0.4f, 1.0f}, {0.1f, 0.08f, 0.08f, 1.0f}, true, 1.05f},
    };
    // In the round cake the upper tier starts at 0.06, the height of the lower one, so the two
    // meet without a gap.
    const rt::MeshPtr cakes[3] = {
        Merge("CakeRound",
              {MakeFrustum("CakeBottom", 0.1f, 0.1f, 0.06f), MakeFrustum("CakeTop", 0.065f, 0.065f, 0.05f, 24, 0.06f)}),
        Merge("CakeSquare", {MakeBox("CakeBlock", {0.17f, 0.07f, 0.17f}, {0.0f, 0.035f, 0.0f}),
                             MakeSphere("CakeBerry", 0.025f, 8, 10, {0.0f, 0.09f, 0.0f})}),
        MakeTorus("CakeBundt", 0.065f, 0.04f, 28, 12, 0.045f, 1.2f),
    };
    const Color flour[3] = {{0.97f, 0.95f, 0.88f, 1.0f}, {0.99f, 0.88f, 0.92f, 1.0f}, {0.9f, 0.84f, 0.76f, 1.0f}};
    const Color mix[3] = {{0.98f, 0.8f, 0.35f, 1.0f}, {0.85f, 0.22f, 0.45f, 1.0f}, {0.38f, 0.2f, 0.1f, 1.0f}};
    const Color packBrand[3] = {{0.85f, 0.12f, 0.15f, 1.0f}, {0.5f, 0.2f, 0.6f, 1.0f}, {0.3f, 0.16f, 0.08f, 1.0f}};
    const Color packAccent[3] = {{1.0f, 1.0f, 1.0f, 1.0f}, {0.95f, 0.6f, 0.8f, 1.0f}, {0.9f, 0.75f, 0.3f, 1.0f}};
    const char* soundNames[3] = {"SoundClassic", "SoundBerry", "SoundChoco"};
    std::vector<KestaScenarioPtr> out;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_shared<KestaScenario>();
        s->name = girls[i].name;
        // The template keeps its own share of the assets; the girl herself is built only when the
        // template's callback runs.
        s->girlPrefab = MakeGirlTemplate(assets, girls[i]);
        s->flourColor = flour[i];
        s->mixColor = mix[i];
        // Each variant has its own material and texture for the one shared pack mesh.
        s->packMat = MakeMaterial("Pack" + girls[i].name, {1.0f, 1.0f, 1.0f, 1.0f},
                                  MakePackTexture(packBrand[i], packAccent[i]));
        s->cakeMesh = cakes[i];
        s->soundTrackName = soundNames[i];
        out.push_back(std::move(s));
    }
    return out;
}

rt::ParticleSystem& AddParticles(rt::GameObject& object, float rate, float speed, float lifetime, float size,
                                 uint32_t seed) {
    auto& ps = object.AddComponent<rt::ParticleSystem>();
    ps.emissionRate = rate;
    ps.startSpeed = speed;
    ps.startLifetime = lifetime;
    ps.startSize = size;
    ps.seed = seed;
    return ps;
}

// Long by nature: the composition of the scenario's scene, one object after another.
void BuildScenario(rt::GameObject& root, const Assets& a, const std::vector<KestaScenarioPtr>& scenarios) {
    rt::Scene& scene = root.scene();
    auto& controller = root.AddComponent<KestaScenarioController>();
    auto& director = root.AddComponent<rt::PlayableDirector>();
    auto& collider = root.AddComponent<rt::BoxCollider>();
    collider.size = {1.0f, 0.6f, 0.5f};
    // With a height of 0.6 and its centre at 0.3, the box spans y from 0 to 0.6, from the table's
    // surface upwards.
    collider.center = {0.0f, 0.3f, 0.0f};

    // Turned by the user's drag within [120, 180] degrees; the content inside is turned back so that the
    // scenario faces the viewer at the start pose.
    rt::GameObject& turntable = scene.CreateObject("Turntable", &root);
    // The stage below is turned by -170 to cancel this, so positions on the stage match the root's
    // axes at the start. Changing one angle means changing the other.
    turntable.SetLocalEulerAngles({0.0f, 170.0f, 0.0f});
    turntable.AddComponent<KestaInteractivnoeVzaimodeistvie>();
    rt::GameObject& stage = scene.CreateObject("Stage", &turntable);
    stage.SetLocalEulerAngles({0.0f, -170.0f, 0.0f});

    rt::GameObject& table = AddMeshObject(stage, "Table", a.table, a.wood);
    // Moved up by half its thickness of 0.005, so the cloth lies on the table's surface instead of
    // inside it.
    AddMeshObject(table, "TableTop", MakeBox("TableCloth", {0.96f, 0.005f, 0.46f}, {0.0f, 0.0025f, 0.0f}), a.tableTop);

    // Left empty here: the girls come from the variants' templates, and the controller gets this
    // object as girlRoot.
    rt::GameObject& girlRoot = scene.CreateObject("GirlRoot", &stage);
    girlRoot.SetLocalPosition({-0.35f, 0.0f, 0.0f});

    // Placed at the rest pose of PackAnim. The material is null because it depends on the variant;
    // the controller receives the renderer.
    rt::GameObject& pack = AddMeshObject(stage, "Pack", a.pack, nullptr, {0.17f, 0.12f, 0.02f});
    pack.AddComponent<MovementItem>();

    rt::GameObject& bowl = AddMeshObject(stage, "Bowl", a.bowl, a.bowlWhite, {-0.05f, 0.02f, 0.0f});
    auto& bowlColors = bowl.AddComponent<MaterialColorLerp>();
    // A child of the bowl, so the spoon's pivot moves and tips with it.
    rt::GameObject& spoonPivot = scene.CreateObject("SpoonPivot", &bowl);
    spoonPivot.SetLocalPosition({0.0f, 0.16f, 0.0f});
    spoonPivot.SetLocalScale(Vec3(0.3f));
    spoonPivot.AddComponent<Rotate>();
    // The pivot's scale of 0.3 applies to this offset: the spoon's origin is at 0.16 - 0.5 * 0.3 =
    // 0.01 above the bowl's base.
    rt::GameObject& spoon = AddMeshObject(spoonPivot, "Spoon", a.spoon, a.wood, {0.0f, -0.5f, -0.33f});
    spoon.SetLocalEulerAngles({0.0f, 180.0f, 0.0f});

    rt::GameObject& flour = scene.CreateObject("FlourParticles", &stage);
    // Straight above the bowl at x = -0.05 and a little below the pack's pouring height of 0.3.
    flour.SetLocalPosition({-0.05f, 0.26f, 0.0f});
    auto& flourPs = AddParticles(flour, 60.0f, 0.25f, 0.8f, 0.012f, 11);
    flourPs.emitDirection = {0.0f, -1.0f, 0.0f};
    flourPs.coneAngle = 10.0f;
    flourPs.shapeRadius = 0.015f;
    flourPs.acceleration = {0.0f, -0.3f, 0.0f};
    auto& flourAlpha = flour.AddComponent<ParticlesColorAnimator>();
    // Equals the first key of FlourAnim, so no flour shows before the fade in.
    flourAlpha.alpha = 0.0f;
    flour.SetActive(false);  // the sequence switches the effects on while they pour

    rt::GameObject& tin = AddMeshObject(stage, "CakeTin", a.tin, a.metal, {0.36f, 0.0f, 0.0f});
    rt::GameObject& tinMix = AddMeshObject(tin, "CakeTinMix", a.tinMix, a.batter);
    // Equals the first key of TinAnim, so the tin does not look full before the sequence runs.
    tinMix.SetLocalScale({1.0f, 0.05f, 1.0f});

    rt::GameObject& mixObject = scene.CreateObject("MixParticles", &stage);
    // Between the tipped bowl at x = 0.2 and the tin at 0.36; the sideways part of the direction
    // below carries the stream towards the tin.
    mixObject.SetLocalPosition({0.3f, 0.2f, 0.0f});
    auto& mixPs = AddParticles(mixObject, 45.0f, 0.2f, 0.7f, 0.018f, 23);
    mixPs.emitDirection = {0.3f, -1.0f, 0.0f};
    mixPs.coneAngle = 8.0f;
    mixPs.shapeRadius = 0.01f;
    mixPs.acceleration = {0.0f, -0.4f, 0.0f};
    auto& mixAlpha = mixObject.AddComponent<ParticlesColorAnimator>();
    mixAlpha.alpha = 0.0f;
    mixObject.SetActive(false);

    // Stands exactly where the tin does, as the cake replaces it at 7.0. The mesh is null because
    // it depends on the variant; the controller receives the filter.
    rt::GameObject& cake = AddMeshObject(stage, "Cake", nullptr, a.sponge, {0.36f, 0.0f, 0.0f});
    // Equals the first key of CakeAnim, so the cake does not flash at full size when it is
    // switched on.
    cake.SetLocalScale(Vec3(0.0f));
    cake.SetActive(false);

    // Has no track in the sequence; the controller gets it with the pack in objectsInScenes.
    rt::GameObject& sparkles = scene.CreateObject("Sparkles", &stage);
    sparkles.SetLocalPosition({0.36f, 0.12f, 0.0f});
    auto& sparklePs = AddParticles(sparkles, 10.0f, 0.12f, 1.2f, 0.01f, 37);
    sparklePs.startColor = {1.0f, 0.86f, 0.35f, 1.0f};
    sparklePs.coneAngle = 45.0f;
    sparklePs.shapeRadius = 0.08f;

    // The sequence: ten seconds, looping.
    auto sequence = std::make_shared<rt::Sequence>();
    sequence->name = "KestaCake";
    // Fixes the loop at ten seconds instead of leaving it to the ends of the clips.
    sequence->fixedDuration = kSequenceSeconds;
    // Without a binding here, because no girl exists yet while this function runs.
    sequence->AddTrack<rt::AnimationTrack>("GirlAnim").AddClip(0.0, a.girlAnim);
    auto& packTrack = sequence->AddTrack<rt::AnimationTrack>("PackAnim").AddClip(0.0, a.packAnim);
    packTrack.binding = pack.ref();
    // The arguments are start and duration, not start and end: active from 1.0 to 3.0.
    auto& flourOn = sequence->AddTrack<rt::ActivationTrack>("FlourActivation").AddClip(1.0, 2.0);
    flourOn.binding = flour.ref();
    // Runs from 0.0 although the flour is active only for two seconds, because the keys of
    // FlourAnim are in sequence time.
    auto& flourTrack = sequence->AddTrack<rt::AnimationTrack>("FlourAnim").AddClip(0.0, a.flourAnim);
    flourTrack.binding = flour.ref();
    auto& bowlTrack = sequence->AddTrack<rt::AnimationTrack>("BowlAnim").AddClip(0.0, a.bowlAnim);
    bowlTrack.binding = bowl.ref();
    auto& spoonTrack = sequence->AddTrack<rt::AnimationTrack>("SpoonAnim").AddClip(0.0, a.spoonAnim);
    spoonTrack.binding = spoonPivot.ref();
    auto& mixOn = sequence->AddTrack<rt::ActivationTrack>("MixActivation").AddClip(4.5, 1.5);
    mixOn.binding = mixObject.ref();
    auto& mixTrack = sequence->AddTrack<rt::AnimationTrack>("MixAnim").AddClip(0.0, a.mixAnim);
    mixTrack.binding = mixObject.ref();
    auto& tinTrack = sequence->AddTrack<rt::AnimationTrack>("TinAnim").AddClip(0.0, a.tinAnim);
    tinTrack.binding = tin.ref();
    // Tin from 0 to 7 and cake from 7 to 10 fill the loop without gap or overlap; moving the
    // change means editing both activations, the start of CakeAnim and the chime.
    auto& tinOn = sequence->AddTrack<rt::ActivationTrack>("CakeTinActivation").AddClip(0.0, 7.0);
    tinOn.binding = tin.ref();
    auto& cakeOn = sequence->AddTrack<rt::ActivationTrack>("CakeActivation").AddClip(7.0, 3.0);
    cakeOn.binding = cake.ref();
    auto& cakeTrack = sequence->AddTrack<rt::AnimationTrack>("CakeAnim").AddClip(7.0, a.cakeAnim);
    cakeTrack.binding = cake.ref();
    const char* soundNames[3] = {"SoundClassic", "SoundBerry", "SoundChoco"};
    // The tracks of the three variants are all in the one sequence, each under the name its
    // variant holds in soundTrackName.
    for (int i = 0; i < 3; ++i) {
        auto& sound = sequence->AddTrack<rt::AudioTrack>(soundNames[i]);
        sound.AddClip(0.0, a.sounds[i][0]);
        sound.AddClip(7.0, a.sounds[i][1]);
    }
    director.playableAsset = sequence;
    director.wrapMode = rt::PlayableDirector::WrapMode::Loop;

    // Wiring comes last, when the objects and components it refers to exist.
    controller.objectsInScenes = {pack.ref(), sparkles.ref()};
    controller.girlRoot = girlRoot.ref();
    controller.packRenderer = pack.GetComponentRef<rt::MeshRenderer>();
    controller.playableDirector = rt::RefOf(director);
    controller.flourParticles = rt::RefOf(flourPs);
    controller.mixParticles = rt::RefOf(mixPs);
    controller.bowlFlourColors = rt::RefOf(bowlColors);
    controller.cakeTinMixRenderer = tinMix.GetComponentRef<rt::MeshRenderer>();
    controller.cakeMeshFilter = cake.GetComponentRef<rt::MeshFilter>();
    // The scenario objects are shared pointers, so scenes built from this template use the same
    // three variants.
    controller.scenarios = scenarios;
}

}  // namespace

// Does the costly work, meshes, textures and sounds, once up front; building a scene later only
// creates objects that refer to it.
void RegisterKestaCakeScenario(rt::Resources& resources) {
    const auto assets = MakeAssets();
    const auto scenarios = MakeScenarios(assets);
    rt::Template t;
    t.name = kKestaCakeScenario;
    // The captures keep assets and variants alive as long as the callback exists, which makes the
    // dereference valid at any later build.
    t.build = [assets, scenarios](rt::GameObject& root) { BuildScenario(root, *assets, scenarios); };
    resources.Register(std::move(t));
}

}  // namespace orbisto::scenario::content
