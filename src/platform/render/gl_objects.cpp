// GL object owners and shader program linking.
#include "platform/render/gl_objects.h"

#include <GLES3/gl3.h>

#include <string>
#include <vector>

namespace orbisto::render {

// Gives each kind of GL object its own way to create and delete a name, and builds shader programs
// on top. Create() wraps a fresh name in a move-only owner, whose destructor calls Reset().
// LinkProgram() compiles both stages, links them and returns an empty program on failure, with the
// reason passed out if the caller gave a string. All of it needs a current context, except
// resetting an empty owner.
template <>
GlTexture GlTexture::Create() {
    unsigned int n = 0;
    glGenTextures(1, &n);
    return Wrap(n);
}
template <>
void GlTexture::Reset() {
    // Skipping name 0 means that empty and moved-from owners make no GL call. Clearing the name
    // afterwards makes a second Reset() harmless.
    if (name_ != 0) glDeleteTextures(1, &name_);
    name_ = 0;
}

template <>
GlBuffer GlBuffer::Create() {
    unsigned int n = 0;
    glGenBuffers(1, &n);
    return Wrap(n);
}
template <>
void GlBuffer::Reset() {
    if (name_ != 0) glDeleteBuffers(1, &name_);
    name_ = 0;
}

template <>
GlVertexArray GlVertexArray::Create() {
    unsigned int n = 0;
    glGenVertexArrays(1, &n);
    return Wrap(n);
}
template <>
void GlVertexArray::Reset() {
    if (name_ != 0) glDeleteVertexArrays(1, &name_);
    name_ = 0;
}

template <>
GlFramebuffer GlFramebuffer::Create() {
    unsigned int n = 0;
    glGenFramebuffers(1, &n);
    return Wrap(n);
}
template <>
void GlFramebuffer::Reset() {
    if (name_ != 0) glDeleteFramebuffers(1, &name_);
    name_ = 0;
}

template <>
GlRenderbuffer GlRenderbuffer::Create() {
    unsigned int n = 0;
    glGenRenderbuffers(1, &n);
    return Wrap(n);
}
template <>
void GlRenderbuffer::Reset() {
    if (name_ != 0) glDeleteRenderbuffers(1, &name_);
    name_ = 0;
}

template <>
GlProgram GlProgram::Create() {
    return Wrap(glCreateProgram());
}
template <>
void GlProgram::Reset() {
    if (name_ != 0) glDeleteProgram(name_);
    name_ = 0;
}

namespace {

std::string ShaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating zero and is 0 when there is no log, so at least
    // one byte is kept. Returning through c_str() cuts the text at that zero.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    return log.c_str();
}

// Returns 0 on failure.
GLuint Compile(GLenum type, std::string_view source, std::string* error) {
    const GLuint shader = glCreateShader(type);
    const char* text = source.data();
    // A string_view need not end in a zero, so GL is given the length explicitly.
    const GLint length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        if (error != nullptr) {
            *error = std::string(type == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader: " + ShaderLog(shader);
        }
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

GlProgram LinkProgram(std::string_view vertexSource, std::string_view fragmentSource, std::string* error) {
    const GLuint vs = Compile(GL_VERTEX_SHADER, vertexSource, error);
    if (vs == 0) return {};
    const GLuint fs = Compile(GL_FRAGMENT_SHADER, fragmentSource, error);
    if (fs == 0) {
        // Shader names are plain integers without an owner here, so the vertex shader must be
        // deleted by hand.
        glDeleteShader(vs);
        return {};
    }
    GlProgram program = GlProgram::Create();
    glAttachShader(program.name(), vs);
    glAttachShader(program.name(), fs);
    glLinkProgram(program.name());
    // An attached shader is only marked for deletion and lives until the program lets go of it, so
    // this is right whether or not linking succeeded.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program.name(), GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint length = 0;
        glGetProgramiv(program.name(), GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetProgramInfoLog(program.name(), length, nullptr, log.data());
        if (error != nullptr) *error = "link: " + std::string(log.c_str());
        // The program's owner goes out of scope here and deletes the unlinked program.
        return {};
    }
    return program;
}

int UniformLocation(const GlProgram& program, const char* name) {
    return glGetUniformLocation(program.name(), name);
}

}  // namespace orbisto::render
