// Move-only owners of OpenGL ES object names (textures, buffers, vertex arrays, framebuffers, programs).
#pragma once

// Threads: GL objects belong to the context that was current when they were made; create, use and
// destroy them only while that context is current (the Renderer keeps its context current on the
// main thread). A default-constructed owner holds nothing (name 0) and deletes nothing.

#include <string>
#include <string_view>
#include <utility>

namespace orbisto::render {

enum class GlObjectKind { Texture, Buffer, VertexArray, Framebuffer, Renderbuffer, Program };

// One GL name of one kind; deleting it on destruction. `release()` hands the name back without deleting.
template <GlObjectKind Kind>
class GlObject {
public:
    GlObject() = default;
    // Makes a new object of this kind (not for programs: use LinkProgram).
    static GlObject Create();
    // Adopts an existing name.
    static GlObject Wrap(unsigned int name) {
        GlObject o;
        o.name_ = name;
        return o;
    }
    ~GlObject() { Reset(); }
    GlObject(GlObject&& other) noexcept : name_(std::exchange(other.name_, 0u)) {}
    GlObject& operator=(GlObject&& other) noexcept {
        if (this != &other) {
            Reset();
            name_ = std::exchange(other.name_, 0u);
        }
        return *this;
    }
    GlObject(const GlObject&) = delete;
    GlObject& operator=(const GlObject&) = delete;

    unsigned int name() const { return name_; }
    explicit operator bool() const { return name_ != 0; }
    unsigned int release() { return std::exchange(name_, 0u); }
    void Reset();

private:
    unsigned int name_ = 0;
};

using GlTexture = GlObject<GlObjectKind::Texture>;
using GlBuffer = GlObject<GlObjectKind::Buffer>;
using GlVertexArray = GlObject<GlObjectKind::VertexArray>;
using GlFramebuffer = GlObject<GlObjectKind::Framebuffer>;
using GlRenderbuffer = GlObject<GlObjectKind::Renderbuffer>;
using GlProgram = GlObject<GlObjectKind::Program>;

// Defined per kind in gl_objects.cpp.
template <>
GlTexture GlTexture::Create();
template <>
void GlTexture::Reset();
template <>
GlBuffer GlBuffer::Create();
template <>
void GlBuffer::Reset();
template <>
GlVertexArray GlVertexArray::Create();
template <>
void GlVertexArray::Reset();
template <>
GlFramebuffer GlFramebuffer::Create();
template <>
void GlFramebuffer::Reset();
template <>
GlRenderbuffer GlRenderbuffer::Create();
template <>
void GlRenderbuffer::Reset();
template <>
GlProgram GlProgram::Create();
template <>
void GlProgram::Reset();

// Compiles and links a GLSL ES 3.00 program; an empty program and the compiler's log in `error` on failure.
GlProgram LinkProgram(std::string_view vertexSource, std::string_view fragmentSource, std::string* error);

// The location of a uniform of a linked program (-1 when the program has none by that name).
int UniformLocation(const GlProgram& program, const char* name);

}  // namespace orbisto::render
