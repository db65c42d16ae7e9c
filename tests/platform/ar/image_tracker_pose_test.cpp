// The marker's world pose from the tracker's camera-frame pose: picture in the x-z plane, +y towards the viewer.
#include "platform/ar/image_tracker.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

namespace ar {
namespace {

void ExpectNear(const glm::vec3& a, const glm::vec3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5) << what;
}

TEST(ImageTrackerPoseTest, MarkerFacingTheCameraLiesInFrontWithItsNormalTowardsTheCamera) {
    // OpenCV: the picture straight ahead at distance 2, unrotated (its y down, z away from the camera).
    const glm::mat4 cv = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.2f, 2.0f));
    const glm::mat4 world = ImageTracker::WorldFromMarker(glm::mat4(1.0f), cv);
    ExpectNear(glm::vec3(world[3]), {0.3f, -0.2f, 2.0f}, "OpenCV's y down becomes the scene's y up");
    ExpectNear(glm::vec3(world[1]), {0, 0, -1}, "the marker's +y points out of the picture, towards the camera");
    ExpectNear(glm::vec3(world[2]), {0, 1, 0}, "the marker's +z points to the picture's top");
    ExpectNear(glm::vec3(world[0]), {1, 0, 0}, "x stays to the right");
    EXPECT_NEAR(glm::determinant(glm::mat3(world)), 1.0f, 1e-5) << "a rotation, not a reflection";
}

TEST(ImageTrackerPoseTest, FollowsTheCameraObject) {
    const glm::mat4 camera = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5));
    const glm::mat4 cv = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 2));
    const glm::mat4 world = ImageTracker::WorldFromMarker(camera, cv);
    ExpectNear(glm::vec3(world[3]), {0, 0, -3}, "the pose is relative to the camera object");
}

}  // namespace
}  // namespace ar
