# Makes the quillbench(1) page from the manual in docs/manual.md: its text
# block, whose section names stand in capitals at the start of a line and
# whose text is indented by four spaces. The text keeps its layout (no
# fill), so the page reads as `quillbench help` does.
#
#   awk -v version=0.1.0 -f cmake/manpage.awk docs/manual.md > quillbench.1

BEGIN { inside = 0; open_block = 0 }

!inside && !done && /^```text$/ {
    inside = 1
    print ".TH QUILLBENCH 1 \"\" \"quillbench " version "\" \"User Commands\""
    next
}
inside && /^```$/ { if (open_block) print ".fi"; inside = 0; done = 1; next }
inside {
    line = $0
    if (line ~ /^[A-Z][A-Z ]*$/) {
        if (open_block) print ".fi"
        print ".SH " line
        print ".nf"
        open_block = 1
        next
    }
    sub(/^    /, "", line)
    gsub(/\\/, "\\e", line)
    gsub(/-/, "\\-", line)
    if (line ~ /^[.']/) line = "\\&" line
    print line
}
