// Uploads of textures and meshes.
#include "platform/render/gpu_caches.h"

#include <GLES3/gl3.h>

#include <vector>

namespace orbisto::render {

// Turns CPU-side textures and meshes into GL objects on first request and hands the same GL names
// back afterwards. Both caches key their entries by the raw address of the source object but hold
// only a weak_ptr to it, so caching does not keep a source alive. An address can be reused, so
// each Get checks that the weak_ptr still leads to the object asked for before it uses the entry.
// Textures are then compared by version and size, meshes by vertex and index counts.
unsigned int TextureCache::Get(const rt::TexturePtr& texture) {
    // GL reads width * height * 4 bytes from the pointer, so a short pixel buffer has to be
    // refused here; 2x2 needs 16 bytes. The cast comes first so that the whole product is computed
    // in size_t, not int.
    if (!texture || texture->width() <= 0 || texture->height() <= 0 ||
        texture->pixels().size() < static_cast<size_t>(texture->width()) * texture->height() * 4) {
        return 0;
    }
    Entry& e = entries_[texture.get()];
    // An entry just made by operator[] has an empty weak_ptr, whose lock() gives null, so new
    // addresses and reused ones take the same branch.
    if (e.source.lock() != texture) {
        e = Entry{};  // new, or a different texture at a reused address
        e.source = texture;
    }
    const bool fresh = !e.gl;
    if (fresh) {
        e.gl = GlTexture::Create();
        glBindTexture(GL_TEXTURE_2D, e.gl.name());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    if (fresh || e.version != texture->version() || e.width != texture->width() || e.height != texture->height()) {
        glBindTexture(GL_TEXTURE_2D, e.gl.name());
        // Unpack alignment is context-wide state, so it is set before each upload instead of
        // relying on what other code left there.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Only a new or resized texture needs new storage; a bare version change overwrites the
        // existing storage in place.
        if (fresh || e.width != texture->width() || e.height != texture->height()) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texture->width(), texture->height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         texture->pixels().data());
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture->width(), texture->height(), GL_RGBA, GL_UNSIGNED_BYTE,
                            texture->pixels().data());
        }
        e.version = texture->version();
        e.width = texture->width();
        e.height = texture->height();
    }
    return e.gl.name();
}

void TextureCache::Collect() {
    std::erase_if(entries_, [](const auto& kv) { return kv.second.source.expired(); });
}

GpuMesh MeshCache::Get(const rt::MeshPtr& mesh) {
    if (!mesh || mesh->positions.empty() || mesh->indices.size() < 3) return {};
    Entry& e = entries_[mesh.get()];
    // The source's index count is compared, not indexCount: a mesh with dropped triangles has a
    // smaller indexCount and would otherwise be uploaded again on each call.
    if (e.source.lock() != mesh || e.positionCount != mesh->positions.size() ||
        e.sourceIndexCount != mesh->indices.size()) {
        e = Entry{};
        e.source = mesh;
        e.positionCount = mesh->positions.size();
        e.sourceIndexCount = mesh->indices.size();

        std::vector<rt::Vec3> normals = mesh->normals;
        // Normals that don't match the positions one to one are recomputed on a copy, so the
        // shared mesh stays as its owner left it.
        if (normals.size() != mesh->positions.size()) {
            rt::Mesh copy = *mesh;
            copy.RecalculateNormals();
            normals = std::move(copy.normals);
        }
        std::vector<float> interleaved;
        interleaved.reserve(mesh->positions.size() * 8);
        for (size_t i = 0; i < mesh->positions.size(); ++i) {
            const rt::Vec3& p = mesh->positions[i];
            const rt::Vec3& n = normals[i];
            const rt::Vec2 uv = i < mesh->uvs.size() ? mesh->uvs[i] : rt::Vec2(0.0f);
            interleaved.insert(interleaved.end(), {p.x, p.y, p.z, n.x, n.y, n.z, uv.x, uv.y});
        }
        std::vector<uint32_t> indices;
        indices.reserve(mesh->indices.size());
        // Takes whole triples only: 7 indices give the triangles at 0 and 3, and the last index is
        // ignored.
        for (size_t i = 0; i + 2 < mesh->indices.size(); i += 3) {
            const uint32_t a = mesh->indices[i], b = mesh->indices[i + 1], c = mesh->indices[i + 2];
            if (a < e.positionCount && b < e.positionCount && c < e.positionCount) {
                indices.insert(indices.end(), {a, b, c});
            }
        }
        e.indexCount = static_cast<int>(indices.size());
        e.vertexArray = GlVertexArray::Create();
        e.vertices = GlBuffer::Create();
        e.indices = GlBuffer::Create();
        // The vertex array must be bound first, because it records the attribute pointers and the
        // element buffer binding made below.
        glBindVertexArray(e.vertexArray.name());
        glBindBuffer(GL_ARRAY_BUFFER, e.vertices.name());
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(interleaved.size() * sizeof(float)), interleaved.data(),
                     GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, e.indices.name());
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(uint32_t)),
                     indices.data(), GL_STATIC_DRAW);
        // Eight floats make 32 bytes per vertex: position at byte 0, normal at 12, uv at 24.
        const GLsizei stride = 8 * sizeof(float);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(0));
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(3 * sizeof(float)));
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(6 * sizeof(float)));
        // Unbinding keeps a later element buffer binding from replacing the one recorded in this
        // vertex array.
        glBindVertexArray(0);
    }
    return {e.vertexArray.name(), e.indexCount};
}

void MeshCache::Collect() {
    std::erase_if(entries_, [](const auto& kv) { return kv.second.source.expired(); });
}

}  // namespace orbisto::render
