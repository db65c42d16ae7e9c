// The car model: a well-formed closed-looking mesh with outward faces, and the "Dodge" template around it.
#include "content/dodge_model.h"

#include "platform/runtime/game_object.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::content {
namespace {

TEST(DodgeMesh, IsWellFormedAndShapedLikeACar) {
    const auto mesh = MakeDodgeMesh();
    ASSERT_NE(mesh, nullptr);
    ASSERT_FALSE(mesh->indices.empty());
    EXPECT_EQ(mesh->indices.size() % 3, 0u);
    EXPECT_EQ(mesh->normals.size(), mesh->positions.size());
    EXPECT_EQ(mesh->uvs.size(), mesh->positions.size());
    for (const uint32_t i : mesh->indices) {
        ASSERT_LT(i, mesh->positions.size());
    }
    // Every triangle winds so that its face normal agrees with the stored (outward) normal.
    for (size_t t = 0; t < mesh->indices.size(); t += 3) {
        const auto& a = mesh->positions[mesh->indices[t]];
        const auto& b = mesh->positions[mesh->indices[t + 1]];
        const auto& c = mesh->positions[mesh->indices[t + 2]];
        const rt::Vec3 face = glm::cross(b - a, c - a);
        ASSERT_GT(glm::length(face), 0.0f) << "no degenerate triangles";
        EXPECT_GT(glm::dot(glm::normalize(face), mesh->normals[mesh->indices[t]]), 0.999f);
        EXPECT_NEAR(glm::length(mesh->normals[mesh->indices[t]]), 1.0f, 1e-5f);
    }
    const rt::Vec3 size = mesh->boundsMax - mesh->boundsMin;
    EXPECT_NEAR(size.z, 1.0f, 1e-5f) << "about one marker unit long";
    EXPECT_GT(size.z, size.x) << "longer than wide";
    EXPECT_GT(size.x, size.y) << "wider than high";
    EXPECT_NEAR(mesh->boundsMin.y, 0.0f, 1e-5f) << "standing on its wheels";
    EXPECT_NEAR(mesh->boundsMin.x, -mesh->boundsMax.x, 1e-5f) << "centred across";
    // Body (8 faces), cabin (6 faces) and four wheels (10 faces each).
    EXPECT_GE(mesh->indices.size() / 3, 100u);
}

class DodgeTemplateTest : public orbisto::testing::SceneFixture {};

TEST_F(DodgeTemplateTest, CarriesMeshRendererAndAColliderAroundTheMesh) {
    RegisterDodgeTemplate(scene.resources());
    const auto tmpl = scene.resources().Load("Dodge");
    ASSERT_NE(tmpl, nullptr);
    auto& car = scene.Instantiate(*tmpl);
    EXPECT_EQ(car.name(), "Dodge");
    auto* filter = car.GetComponent<rt::MeshFilter>();
    auto* renderer = car.GetComponent<rt::MeshRenderer>();
    auto* collider = car.GetComponent<rt::BoxCollider>();
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(collider, nullptr);
    ASSERT_NE(filter->mesh, nullptr);
    ASSERT_NE(renderer->sharedMaterial, nullptr);
    EXPECT_EQ(collider->size, filter->mesh->boundsMax - filter->mesh->boundsMin);

    // A ray from above hits the car; one beside it does not.
    rt::RaycastHit hit;
    EXPECT_TRUE(rt::Raycast(scene, {0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, &hit));
    EXPECT_EQ(hit.collider, collider);
    EXPECT_FALSE(rt::Raycast(scene, {2.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}));

    // Instances share the mesh.
    auto& second = scene.Instantiate(*tmpl);
    EXPECT_EQ(second.GetComponent<rt::MeshFilter>()->mesh, filter->mesh);
}

}  // namespace
}  // namespace orbisto::content
