// GL copies of the scene's CPU-side textures and meshes, made on first use and refreshed when they change.
#pragma once

// Textures are uploaded again when their version changes; meshes are uploaded once per Mesh object
// (replace the MeshPtr to change geometry; a change in vertex or index count is also noticed).
// Entries whose source object is gone are dropped by Collect().
// Threads: main thread, with the renderer's context current. Lifetime: GL names returned stay valid
// until the next Collect() or until the cache is destroyed.

#include "platform/render/gl_objects.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/texture.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace orbisto::render {

class TextureCache {
public:
    // The GL texture showing `texture` now; 0 for a null or empty texture.
    unsigned int Get(const rt::TexturePtr& texture);
    void Collect();
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::weak_ptr<rt::Texture> source;
        GlTexture gl;
        uint64_t version = 0;
        int width = 0, height = 0;
    };
    std::unordered_map<const rt::Texture*, Entry> entries_;
};

struct GpuMesh {
    unsigned int vertexArray = 0;
    int indexCount = 0;
};

class MeshCache {
public:
    // The GL buffers of `mesh`; indexCount 0 for a null or empty mesh. Triangles that name a vertex
    // outside the mesh are left out.
    GpuMesh Get(const rt::MeshPtr& mesh);
    void Collect();
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::weak_ptr<rt::Mesh> source;
        GlVertexArray vertexArray;
        GlBuffer vertices, indices;
        size_t positionCount = 0, sourceIndexCount = 0;
        int indexCount = 0;
    };
    std::unordered_map<const rt::Mesh*, Entry> entries_;
};

}  // namespace orbisto::render
