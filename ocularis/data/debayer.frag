#ifdef GL_ES
precision mediump float;
#endif

uniform sampler2D texture;
uniform mat3 color_matrix;

varying vec2 top_left_uv;
varying vec2 top_right_uv;
varying vec2 bottom_left_uv;
varying vec2 bottom_right_uv;

void main()
{
	vec4 samples = vec4(texture2D(texture, top_left_uv).r,
			    texture2D(texture, top_right_uv).r,
			    texture2D(texture, bottom_left_uv).r,
			    texture2D(texture, bottom_right_uv).r);

	// The cell is read as BGGR: blue top left, the greens on the diagonal, red bottom right.
	vec3 color = vec3(samples.w, (samples.y + samples.z) / 2.0, samples.x);

	// Fixed black level.
	color = max(color - 0.02, 0.0);

	// Fast sRGB estimate. Black print lies below the black level, where inversesqrt is
	// undefined: its argument never drops below a small positive value.
	color = (1.138 * inversesqrt(max(color, 0.0001)) - 0.138) * color;

	gl_FragColor = vec4(color, 1.0);
}
