// glyph_texture.h: the glyph atlas on the GPU in one channel.
//
// ImGui's OpenGL 3 backend uploads the atlas as RGBA, white with the glyph
// coverage in alpha: 16 MiB for the 2048 x 2048 atlas of the application's
// sixteen baked fonts, which a software renderer such as llvmpipe samples
// through the processor's caches on every text pixel. The same coverage in a
// single-channel texture read as (1, 1, 1, coverage) gives the same pixels
// from a quarter of the memory.
#pragma once

namespace qdb::app {

// After the backend has (re)created the font texture (ImGui's io.Fonts->TexID
// names it), replaces its storage with the atlas's coverage in one channel
// and sets the swizzle that reads it as white with that alpha. Does nothing
// when the texture is already so, or when the context is older than
// OpenGL 3.3 (no swizzle). Keeps the texture binding. Returns whether the
// texture in use is now single-channel.
bool narrow_glyph_texture();

}  // namespace qdb::app
