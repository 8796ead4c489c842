"""usage: doc_links.py FOLDER

Checks every relative link in the Markdown files below FOLDER, [text](target) and "[name]: target"
alike, outside code: the file or folder it names must be there, below FOLDER (a link that leaves
the folder is dead too), and a #fragment must name a heading of the Markdown file it points into,
as anchors are made from headings: lower case, the characters other than letters, digits, spaces,
- and _ dropped, spaces as -, and -1, -2, ... after repeats. Links with a scheme (https:,
mailto:) are not followed. Prints one line per dead link, "FILE:LINE: TARGET: why".
Exit status: 0 when every link holds, 1 when one does not, 2 for a wrong command line.
"""
import re
import sys
from pathlib import Path
from urllib.parse import unquote

INLINE = re.compile(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")


def prose_lines(text):
    """(line number, line, the line with its code spans blanked) for the lines outside fenced code."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            if fenced is None:
                fenced = fence.group(1)
            elif fence.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line, CODE_SPAN.sub(lambda code: " " * len(code.group(0)), line)


def anchors(markdown):
    found, seen = set(), {}
    for _, line, _ in prose_lines(markdown.read_text(encoding="utf-8")):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        # As shown: code spans keep their text, a link its text.
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1)).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    top = Path(sys.argv[1]).resolve()
    dead = []
    for markdown in sorted(top.rglob("*.md")):
        for number, _, line in prose_lines(markdown.read_text(encoding="utf-8")):
            targets = INLINE.findall(line)
            definition = DEFINITION.match(line)
            if definition:
                targets.append(definition.group(1))
            for target in targets:
                if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target):
                    continue
                path, _, fragment = target.partition("#")
                where = (markdown.parent / unquote(path)).resolve() if path else markdown
                why = None
                if where != top and top not in where.parents:
                    why = "leaves " + str(top)
                elif not where.exists():
                    why = "no such file or folder"
                elif fragment and where.suffix == ".md" and unquote(fragment) not in anchors(where):
                    why = "no heading makes the anchor #" + fragment
                if why:
                    dead.append(f"{markdown.relative_to(top)}:{number}: {target}: {why}")
    for line in dead:
        print(line)
    sys.exit(1 if dead else 0)


if __name__ == "__main__":
    main()
