// Draws the camera picture as the background and the 3D content: meshes and particles.
#pragma once

// Supports:
//  [x] background: an RGBA texture aspect-filled over the frame (see background_layout.h)
//  [x] meshes of enabled MeshRenderers with a MeshFilter: material colour, optional texture, simple
//      two-sided lighting from a light above left of the viewer (unlit materials skip it)
//  [x] particle systems: camera-facing round quads with each particle's colour and size, faded by UiAlpha
//      of their object; depth-tested, not hiding each other
//  [ ] shadows, several lights
// World-space UI is drawn between the two by UiPass::DrawWorld().
// Threads: main thread with the renderer's context current.

#include "platform/render/gl_objects.h"
#include "platform/render/gpu_caches.h"
#include "platform/runtime/math.h"

#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {
class Camera;
class Scene;
}  // namespace orbisto::rt

namespace orbisto::render {

class ScenePass {
public:
    // Null, with the shader compiler's message in `error`, when the shaders do not build.
    static std::unique_ptr<ScenePass> Create(std::string* error);
    ~ScenePass();

    // Draws `glTexture` (of the given size) over the whole viewport of width x height, aspect-filled.
    void DrawBackground(unsigned int glTexture, int textureWidth, int textureHeight, int width, int height);
    // Draws the scene's meshes as `camera` sees them (depth written).
    void DrawMeshes(const rt::Scene& scene, const rt::Camera& camera, TextureCache& textures, MeshCache& meshes);
    // Draws the scene's particles as `camera` sees them (depth tested, not written).
    void DrawParticles(const rt::Scene& scene, const rt::Camera& camera);

private:
    ScenePass() = default;
    struct Uniforms {
        int modelView = -1, projection = -1, normalMatrix = -1, color = -1, useTexture = -1, lit = -1, round = -1,
            lightDir = -1, uvOffset = -1, uvScale = -1, texture = -1;
    };
    void UseProgram() const;
    void SetMatrices(const rt::Mat4& modelView, const rt::Mat4& projection) const;
    void SetMaterial(const rt::Vec4& color, unsigned int texture, bool lit, bool round) const;
    void DrawQuad() const;

    GlProgram program_;
    Uniforms u_;
    GlVertexArray quadArray_;
    GlBuffer quadVertices_, quadIndices_;
    GlVertexArray particleArray_;
    GlBuffer particleVertices_;
    std::vector<float> particleScratch_;
};

}  // namespace orbisto::render
