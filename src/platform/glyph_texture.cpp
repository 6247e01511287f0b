/*
 * Replaces the storage of ImGui's font texture with one red channel and has the sampler return it
 * as alpha over white. It needs a current GL context. The texture name stays the same, so existing
 * draw data remains valid, and the binding and unpack alignment are put back.
 */
#include "platform/glyph_texture.h"

#include <cstdint>

#include <GLFW/glfw3.h>
#include <imgui.h>

// Constants of OpenGL 3.3 that GL/gl.h (OpenGL 1.x) does not name.
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif

namespace qdb::app {

bool narrow_glyph_texture() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const auto texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID));
  if (texture == 0) return false;
  GLint major = 0, minor = 0;
  glGetIntegerv(0x821B /* GL_MAJOR_VERSION */, &major);
  glGetIntegerv(0x821C /* GL_MINOR_VERSION */, &minor);
  if (major < 3 || (major == 3 && minor < 3)) return false;

  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint format = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  if (format != GL_R8) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (pixels) {
      GLint unpack = 4;
      glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
      // Rows are packed at one byte a pixel. With an alignment of 4, a row of 510 bytes would be
      // read as 512 and the image would shear.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
      glPixelStorei(GL_UNPACK_ALIGNMENT, unpack);
      const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
      // Read back so that the result reports the format the driver actually chose.
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    }
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return format == GL_R8;
}

}  // namespace qdb::app
