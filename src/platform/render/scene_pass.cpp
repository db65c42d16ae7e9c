// Background, meshes and particles.
#include "platform/render/scene_pass.h"

#include "platform/render/background_layout.h"
#include "platform/render/ui_visibility.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/scene.h"

#include <GLES3/gl3.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace orbisto::render {
namespace {

// Draws a scene's background, meshes and particles with one shader program; uniforms switch the
// texture, the lighting and the round falloff on or off. Each pass sets the depth and blend state
// it needs, then calls UseProgram(), SetMatrices() and SetMaterial(). UseProgram() has to come
// first, because glUniform calls write to the program in use. The background neither tests nor
// writes depth, meshes do both, and particles only test it, so particles must follow the meshes to
// be hidden by them. Nothing here clears the frame or sets the viewport.
constexpr const char* kVertexShader = R"(#version 300 es
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aColor;
uniform mat4 uModelView;
uniform mat4 uProjection;
uniform mat3 uNormalMatrix;
uniform vec2 uUvOffset;
uniform vec2 uUvScale;
out vec3 vNormal;
out vec3 vPosition;
out vec2 vUv;
out vec4 vColor;
void main() {
    vec4 p = uModelView * vec4(aPosition, 1.0);
    vPosition = p.xyz;
    vNormal = uNormalMatrix * aNormal;
    vUv = uUvOffset + aUv * uUvScale;
    vColor = aColor;
    gl_Position = uProjection * p;
}
)";

// The round mask maps uv from 0..1 to -1..1 and fades alpha from full at distance 0.55 from the
// centre to zero at 1.0, so a quad's corners, at about 1.41, vanish. Lighting ranges from 0.35 for
// a face turned away from the light to 1.0 for one facing it. Positions are in view space with the
// eye at the origin, which is why -vPosition points to the viewer. Discarded fragments write no
// depth either.
constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
in vec3 vNormal;
in vec3 vPosition;
in vec2 vUv;
in vec4 vColor;
uniform vec4 uColor;
uniform sampler2D uTexture;
uniform bool uUseTexture;
uniform bool uLit;
uniform bool uRound;
uniform vec3 uLightDir;
out vec4 fragColor;
void main() {
    vec4 c = uColor * vColor;
    if (uUseTexture) c *= texture(uTexture, vUv);
    if (uRound) c.a *= 1.0 - smoothstep(0.55, 1.0, length(vUv * 2.0 - 1.0));
    if (uLit) {
        vec3 n = normalize(vNormal);
        if (dot(n, -vPosition) < 0.0) n = -n;  // two-sided: light the face the viewer sees
        c.rgb *= 0.35 + 0.65 * max(dot(n, uLightDir), 0.0);
    }
    if (c.a <= 0.002) discard;
    fragColor = c;
}
)";

// Unit quad in the x-y plane; v runs downwards so a texture's first row shows at the top.
constexpr float kQuad[] = {
    0, 0, 0, 0, 0, 1, 0, 1,  //
    1, 0, 0, 0, 0, 1, 1, 1,  //
    1, 1, 0, 0, 0, 1, 1, 0,  //
    0, 1, 0, 0, 0, 1, 0, 0,  //
};
// Two triangles sharing the diagonal from corner 0 to corner 2. The count and index type in
// DrawQuad() must match this array.
constexpr uint16_t kQuadIndices[] = {0, 1, 2, 0, 2, 3};

rt::Vec4 ToVec4(const rt::Color& c, float alpha = 1.0f) {
    return {c.r, c.g, c.b, c.a * alpha};
}

}  // namespace

// Needs the GL context current. Both vertex layouts are recorded in vertex arrays here, so drawing
// only has to bind one; the attribute numbers must match the layout locations in the vertex
// shader.
std::unique_ptr<ScenePass> ScenePass::Create(std::string* error) {
    std::unique_ptr<ScenePass> pass(new ScenePass());
    std::string why;
    pass->program_ = LinkProgram(kVertexShader, kFragmentShader, &why);
    if (!pass->program_) {
        if (error) *error = "3D shaders: " + why;
        return nullptr;
    }
    const GlProgram& p = pass->program_;
    // Filled by position, so the order must follow the members of Uniforms; a swapped entry still
    // compiles but sends values to the wrong uniform.
    pass->u_ = {
        UniformLocation(p, "uModelView"), UniformLocation(p, "uProjection"), UniformLocation(p, "uNormalMatrix"),
        UniformLocation(p, "uColor"),     UniformLocation(p, "uUseTexture"), UniformLocation(p, "uLit"),
        UniformLocation(p, "uRound"),     UniformLocation(p, "uLightDir"),   UniformLocation(p, "uUvOffset"),
        UniformLocation(p, "uUvScale"),   UniformLocation(p, "uTexture")};

    pass->quadArray_ = GlVertexArray::Create();
    pass->quadVertices_ = GlBuffer::Create();
    pass->quadIndices_ = GlBuffer::Create();
    glBindVertexArray(pass->quadArray_.name());
    glBindBuffer(GL_ARRAY_BUFFER, pass->quadVertices_.name());
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
    // The element buffer binding belongs to the bound vertex array, so the array has to be bound
    // first. The GL_ARRAY_BUFFER binding does not; each glVertexAttribPointer call captures the
    // buffer bound at that moment.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pass->quadIndices_.name());
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kQuadIndices, kQuadIndices, GL_STATIC_DRAW);
    // Eight floats or 32 bytes per vertex: position at 0, normal at 3, uv at 6. Attribute 3 stays
    // disabled, so the quad takes the constant colour set in UseProgram().
    const GLsizei stride = 8 * sizeof(float);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(0));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(3 * sizeof(float)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(6 * sizeof(float)));

    // Particles: position, uv, colour per vertex (the normal stays constant).
    pass->particleArray_ = GlVertexArray::Create();
    pass->particleVertices_ = GlBuffer::Create();
    glBindVertexArray(pass->particleArray_.name());
    glBindBuffer(GL_ARRAY_BUFFER, pass->particleVertices_.name());
    // Nine floats per vertex: position at 0, uv at 3, colour at 5. DrawParticles() must append its
    // values in this order.
    const GLsizei pstride = 9 * sizeof(float);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, pstride, reinterpret_cast<const void*>(0));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, pstride, reinterpret_cast<const void*>(3 * sizeof(float)));
    glEnableVertexAttribArray(3);
    glVertexAttribPointer(3, 4, GL_FLOAT, GL_FALSE, pstride, reinterpret_cast<const void*>(5 * sizeof(float)));
    glBindVertexArray(0);
    return pass;
}

ScenePass::~ScenePass() = default;

// Also resets what an earlier draw may have left: the background's uv window and the constant
// attributes, which are context state and not part of a vertex array. Other uv values must be set
// after this call.
void ScenePass::UseProgram() const {
    glUseProgram(program_.name());
    glUniform1i(u_.texture, 0);
    glUniform2f(u_.uvOffset, 0.0f, 0.0f);
    glUniform2f(u_.uvScale, 1.0f, 1.0f);
    const rt::Vec3 light = glm::normalize(rt::Vec3(-0.3f, 0.6f, 0.75f));  // view space, towards the light
    glUniform3f(u_.lightDir, light.x, light.y, light.z);
    glVertexAttrib4f(3, 1.0f, 1.0f, 1.0f, 1.0f);
    // Stands in for the normal in the particle array, which does not enable attribute 1.
    glVertexAttrib3f(1, 0.0f, 0.0f, 1.0f);
    // SetMaterial() binds to the active unit, which has to be the unit 0 that the sampler reads.
    glActiveTexture(GL_TEXTURE0);
}

void ScenePass::SetMatrices(const rt::Mat4& modelView, const rt::Mat4& projection) const {
    glUniformMatrix4fv(u_.modelView, 1, GL_FALSE, glm::value_ptr(modelView));
    glUniformMatrix4fv(u_.projection, 1, GL_FALSE, glm::value_ptr(projection));
    // The inverse transpose keeps normals perpendicular to the surface under uneven scale: with
    // scale (2, 1, 1) a normal's x is multiplied by 0.5, not 2. The fragment shader restores the
    // length.
    const glm::mat3 normal = glm::transpose(glm::inverse(glm::mat3(modelView)));
    glUniformMatrix3fv(u_.normalMatrix, 1, GL_FALSE, glm::value_ptr(normal));
}

// Texture 0 means untextured: the shader then skips sampling and the colour comes from the uniform
// and vertex colours alone.
void ScenePass::SetMaterial(const rt::Vec4& color, unsigned int texture, bool lit, bool round) const {
    glUniform4f(u_.color, color.r, color.g, color.b, color.a);
    glUniform1i(u_.useTexture, texture != 0 ? 1 : 0);
    glUniform1i(u_.lit, lit ? 1 : 0);
    glUniform1i(u_.round, round ? 1 : 0);
    glBindTexture(GL_TEXTURE_2D, texture);
}

void ScenePass::DrawQuad() const {
    glBindVertexArray(quadArray_.name());
    // The null pointer is offset 0 into the element buffer recorded in quadArray_.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
}

void ScenePass::DrawBackground(unsigned int glTexture, int textureWidth, int textureHeight, int width, int height) {
    const VisibleWindow w = AspectFill(textureWidth, textureHeight, width, height);
    if (glTexture == 0 || w.width <= 0.0f) return;
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    UseProgram();
    // Takes the unit quad to clip space: the scale applies first, then the shift, so x = 0 lands
    // on -1 and x = 1 on 1. With an identity projection it fills the viewport.
    const rt::Mat4 toNdc = glm::scale(glm::translate(rt::Mat4(1.0f), rt::Vec3(-1, -1, 0)), rt::Vec3(2, 2, 1));
    SetMatrices(toNdc, rt::Mat4(1.0f));
    // The window is in texture pixels, so dividing by the texture size gives uv. With a texture
    // 1280 wide, a window at x = 440 and 400 wide gives offset 0.34375 and scale 0.3125, so u runs
    // from 0.34375 to 0.65625.
    glUniform2f(u_.uvOffset, w.x / textureWidth, w.y / textureHeight);
    glUniform2f(u_.uvScale, w.width / textureWidth, w.height / textureHeight);
    SetMaterial({1, 1, 1, 1}, glTexture, false, false);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);  // the frame stays opaque whatever the picture's alpha
    DrawQuad();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindVertexArray(0);
}

// Meshes are drawn in the order found, not sorted by distance, and write depth even when
// translucent, so a translucent mesh blends only over what is already drawn.
void ScenePass::DrawMeshes(const rt::Scene& scene, const rt::Camera& camera, TextureCache& textures,
                           MeshCache& meshes) {
    const rt::Mat4 view = camera.viewMatrix();
    const rt::Mat4 projection = camera.projectionMatrix();
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // Alpha has its own factors so that an opaque frame stays opaque: source alpha 0.5 over 1.0
    // gives 0.5 + 1.0 * 0.5 = 1.0. With GL_SRC_ALPHA for alpha too it would drop to 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    UseProgram();
    for (const rt::MeshRenderer* renderer : scene.FindObjectsOfType<rt::MeshRenderer>()) {
        if (!renderer->enabled()) continue;
        const auto* filter = renderer->gameObject().GetComponent<rt::MeshFilter>();
        if (filter == nullptr) continue;
        const GpuMesh mesh = meshes.Get(filter->mesh);
        if (mesh.indexCount == 0) continue;
        const rt::MaterialPtr& material = renderer->drawnMaterial();
        // Used when the renderer has no material; it must live as long as m, which may refer to
        // it.
        const rt::Material fallback;
        const rt::Material& m = material ? *material : fallback;
        SetMatrices(view * renderer->gameObject().localToWorld(), projection);
        SetMaterial(ToVec4(m.color), textures.Get(m.texture), !m.unlit, false);
        glBindVertexArray(mesh.vertexArray);
        glDrawElements(GL_TRIANGLES, mesh.indexCount, GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);
    glDisable(GL_DEPTH_TEST);
}

// Expands each particle into two world-space triangles on the CPU and draws all systems in one
// call. particleScratch_ is a member so that its capacity carries over between frames.
void ScenePass::DrawParticles(const rt::Scene& scene, const rt::Camera& camera) {
    const rt::Mat4 view = camera.viewMatrix();
    const rt::Mat4 projection = camera.projectionMatrix();
    const rt::Quat cameraRotation = camera.gameObject().rotation();
    // The camera's axes in world space; corners built from them face the camera however the
    // particle system is turned.
    const rt::Vec3 right = cameraRotation * rt::Vec3(1, 0, 0);
    const rt::Vec3 up = cameraRotation * rt::Vec3(0, 1, 0);
    particleScratch_.clear();
    for (const rt::ParticleSystem* system : scene.FindObjectsOfType<rt::ParticleSystem>()) {
        if (!system->enabled() || system->particles().empty()) continue;
        const rt::Mat4 toWorld = system->particleToWorld();
        // A sprite has a single size, so uneven scale is averaged: axis lengths 1, 2 and 3 give 2,
        // and a particle of size 0.5 then gets a half-width of 0.5.
        const float scale = (glm::length(rt::Vec3(toWorld[0])) + glm::length(rt::Vec3(toWorld[1])) +
                             glm::length(rt::Vec3(toWorld[2]))) /
                            3.0f;
        const float alpha = UiAlpha(system->gameObject());
        for (const auto& particle : system->particles()) {
            const rt::Vec3 centre = rt::Vec3(toWorld * rt::Vec4(particle.position, 1.0f));
            const float half = 0.5f * particle.size * scale;
            const rt::Vec3 corners[4] = {centre - (right + up) * half, centre + (right - up) * half,
                                         centre + (right + up) * half, centre - (right - up) * half};
            const rt::Vec2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
            const rt::Color& c = particle.color;
            // The particle array has no index buffer, so shared corners are repeated: 6 vertices
            // of 9 floats, 54 floats per particle.
            for (const int i : {0, 1, 2, 0, 2, 3}) {
                particleScratch_.insert(particleScratch_.end(), {corners[i].x, corners[i].y, corners[i].z, uvs[i].x,
                                                                 uvs[i].y, c.r, c.g, c.b, c.a * alpha});
            }
        }
    }
    if (particleScratch_.empty()) return;
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_FALSE);  // soft sprites do not cut each other
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    UseProgram();
    SetMatrices(view, projection);
    // The uvs matter even without a texture, since the round mask is computed from them.
    SetMaterial({1, 1, 1, 1}, 0, false, true);
    glBindVertexArray(particleArray_.name());
    glBindBuffer(GL_ARRAY_BUFFER, particleVertices_.name());
    // Respecifying the whole store lets the driver supply fresh memory instead of waiting for a
    // draw that still reads the old one.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(particleScratch_.size() * sizeof(float)),
                 particleScratch_.data(), GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(particleScratch_.size() / 9));
    glBindVertexArray(0);
    // glClear obeys the depth mask, so leaving it off would keep a later depth clear from working.
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
}

}  // namespace orbisto::render
