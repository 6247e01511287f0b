"""What the window tests ask of the running window, through its test hook
(the state and control positions it dumps every frame) and its screenshots.

  wait DUMP EXPR [SECONDS]   until EXPR (Python, over the dump `d`) holds
                             (looked at once at least: 0 asks whether it
                             holds now)
  held DUMP CHORD [up]       until a frame has read every key of the xdotool
                             CHORD ("ctrl+f") down, or with up none of them
                             (10 s at most)
  xy DUMP LABEL              the centre of the enabled control so labelled,
                             once a frame has drawn it (10 s at most)
  box DUMP LABEL             "left top right bottom enabled" of the control so
                             labelled, enabled or not, in whole pixels that
                             lie inside it (10 s at most)
  get DUMP KEY               one value of the latest dump
  pixel PNG X Y              the colour of one pixel of an RGB screenshot
  differ PNG L T R B "R G B" how many pixels of the box have another colour
"""
import json, math, struct, sys, time, zlib


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def screenshot(path):
    """The width and the decoded rows of an RGB screenshot, read once: a
    box's pixels are many, and each decode takes the whole image."""
    d = open(path, 'rb').read()
    i, idat = 8, []
    while i < len(d):
        n, t = struct.unpack('>I4s', d[i:i + 8])
        c = d[i + 8:i + 8 + n]
        i += 12 + n
        if t == b'IHDR':
            w = struct.unpack('>I', c[:4])[0]
        elif t == b'IDAT':
            idat.append(c)
    return w, zlib.decompress(b''.join(idat))


def pixel(image, x, y):
    w, raw = image
    at = y * (w * 3 + 1) + 1 + x * 3  # the probe writes rows unfiltered
    return tuple(raw[at:at + 3])


# xdotool's key names as GLFW's key codes, which the dump's keys_down lists.
GLFW_KEYS = {'ctrl': 341, 'control': 341, 'control_l': 341, 'shift': 340, 'shift_l': 340, 'alt': 342,
             'alt_l': 342, 'super': 343, 'space': 32, 'minus': 45, 'equal': 61, 'comma': 44, 'period': 46,
             'escape': 256, 'return': 257, 'tab': 258, 'backspace': 259, 'insert': 260, 'delete': 261,
             'right': 262, 'left': 263, 'down': 264, 'up': 265, 'page_up': 266, 'page_down': 267, 'home': 268,
             'end': 269}
GLFW_KEYS.update({'f%d' % n: 289 + n for n in range(1, 13)})


def glfw_keys(chord):
    keys = set()
    for name in chord.split('+'):
        if len(name) == 1 and name.isalnum():
            keys.add(ord(name.upper()))
        elif name.lower() in GLFW_KEYS:
            keys.add(GLFW_KEYS[name.lower()])
        else:
            sys.exit('no GLFW code for the key %r of %r' % (name, chord))
    return keys


def main():
    cmd = sys.argv[1]
    if cmd == 'differ':
        image = screenshot(sys.argv[2])
        l, t, r, b = (int(v) for v in sys.argv[3:7])
        colour = tuple(int(v) for v in sys.argv[7].split())
        print(sum(1 for y in range(t, b + 1) for x in range(l, r + 1) if pixel(image, x, y) != colour))
        return 0
    if cmd == 'wait':
        path, expr = sys.argv[2], sys.argv[3]
        limit = time.time() + float(sys.argv[4] if len(sys.argv) > 4 else 30)
        d = None
        while True:
            d = load(path)
            if d is not None:
                try:
                    if eval(expr, {}, {'d': d}):
                        return 0
                except (KeyError, IndexError, TypeError):
                    pass
            if time.time() >= limit:
                break
            time.sleep(0.1)
        print('timed out waiting for %s; last state: %s' % (expr, json.dumps({k: v for k, v in (d or {}).items() if k != 'widgets'})))
        return 1
    if cmd == 'held':
        keys, up = glfw_keys(sys.argv[3]), sys.argv[4:] == ['up']
        limit = time.time() + 10
        while True:
            down = set((load(sys.argv[2]) or {}).get('keys_down', []))
            if (not keys & down) if up else keys <= down:
                return 0
            if time.time() > limit:
                print('the keys %s of %s never read %s; down: %s' % (sorted(keys), sys.argv[3], 'up' if up else 'down',
                                                                    sorted(down)))
                return 1
            time.sleep(0.05)
    if cmd == 'xy':
        limit = time.time() + 10
        while True:
            d = load(sys.argv[2]) or {}
            for w in d.get('widgets', []):
                if w['label'] == sys.argv[3] and w['enabled']:
                    print('%d %d' % (w['x'], w['y']))
                    return 0
            if time.time() > limit:
                break
            time.sleep(0.1)
        print('no enabled control %r among %s' % (sys.argv[3], [w['label'] for w in d.get('widgets', [])]))
        return 1
    if cmd == 'box':
        limit = time.time() + 10
        while True:
            d = load(sys.argv[2]) or {}
            for w in d.get('widgets', []):
                if w['label'] == sys.argv[3]:
                    print('%d %d %d %d %d' % (math.ceil(w['x'] - w['w'] / 2), math.ceil(w['y'] - w['h'] / 2),
                                              math.floor(w['x'] + w['w'] / 2) - 1, math.floor(w['y'] + w['h'] / 2) - 1,
                                              1 if w['enabled'] else 0))
                    return 0
            if time.time() > limit:
                print('no control %r' % sys.argv[3])
                return 1
            time.sleep(0.1)
    if cmd == 'get':
        d = load(sys.argv[2]) or {}
        print(d.get(sys.argv[3], ''))
        return 0
    if cmd == 'pixel':
        print('%d %d %d' % pixel(screenshot(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
        return 0
    return 2


sys.exit(main())
