"""The test camera's pictures as the tests see them: decoded pictures, and which of the two
patterns (VELMO_TEST_CAMERA=1 or 2) they show. Standard library and ffmpeg only."""
import subprocess

from velmohost import fail

# Each pattern's quadrant colours, by the quadrant's middle as a fraction of width and height.
PATTERNS = {
    1: {(0.25, 0.25): "red", (0.75, 0.25): "green", (0.25, 0.75): "blue", (0.75, 0.75): "white"},
    2: {(0.25, 0.25): "yellow", (0.75, 0.25): "cyan", (0.25, 0.75): "magenta", (0.75, 0.75): "grey"},
}


def decoded(path, w, h):
    """A picture file's pixels (rgb24), decoded by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=20)
    if out.returncode != 0 or len(out.stdout) != w * h * 3:
        fail("ffmpeg cannot decode %s: %s" % (path, out.stderr.decode(errors="replace")))
    return out.stdout


def rows(data, w, h):
    return [[tuple(data[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]


def pattern_counts(pixels, width, height, pattern=1):
    """For each quadrant's colour of the pattern, how many of 9 points near the quadrant's
    middle have it (the moving bar may cross some)."""
    seen = {}
    for (fx, fy), colour in PATTERNS[pattern].items():
        cx, cy = int(fx * width), int(fy * height)
        names = [colour_name(pixels[cy + dy][cx + dx]) for dy in (-6, 0, 6) for dx in (-6, 0, 6)]
        seen[colour] = names.count(colour)
    return seen


def shows_pattern(counts):
    return all(count >= 5 for count in counts.values())


def which_pattern(pixels, width, height):
    """1 or 2 for the pattern the picture shows, None for neither."""
    for pattern in PATTERNS:
        if shows_pattern(pattern_counts(pixels, width, height, pattern)):
            return pattern
    return None


def colour_name(rgb):
    hi = [v > 150 for v in rgb]
    lo = [v < 90 for v in rgb]
    if all(hi):
        return "white"
    if all(90 <= v <= 170 for v in rgb) and max(rgb) - min(rgb) < 30:
        return "grey"
    names = {(True, False, False): "red", (False, True, False): "green", (False, False, True): "blue",
             (True, True, False): "yellow", (False, True, True): "cyan", (True, False, True): "magenta"}
    for (r, g, b), name in names.items():
        if all((hi[i] if want else lo[i]) for i, want in enumerate((r, g, b))):
            return name
    return "other"
