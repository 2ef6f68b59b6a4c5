"""fillverify on real file systems (ext4 and vfat on virtio disks of the
QEMU guest, or the board's own, options qb_ext4_dir and qb_vfat_dir) and
flashpoke on an MTD node (nandsim on the guest, option qb_mtd_node)."""
import pytest

MiB = 1 << 20


def directory(board, option):
    path = board.option(option)
    if not path:
        pytest.skip(f"the board names no {option}")
    return path


def bytes_at(board, path, offset, count=8):
    """count bytes of path at offset, read from the disk, not the cache."""
    out = board.check(f"sync; echo 3 > /proc/sys/vm/drop_caches; "
                      f"stat -c %s {path}; hexdump -v -s {offset} -n {count} -e '1/1 \"%02x \"' {path}")
    return int(out[0]), out[1].split()


@pytest.mark.parametrize("option,mib", [("qb_ext4_dir", 8), ("qb_vfat_dir", 6)], ids=["ext4", "vfat"])
def test_fillverify_writes_the_pattern_to_the_disk(board, option, mib):
    path = f"{directory(board, option)}/fillverify.bin"
    run = board.run(120, "fillverify", path, mib)
    assert run.status == 0, run
    assert not any("quillbench(" in line for line in run.console), run.console
    # The byte at offset k holds k mod 256, across the 4 MiB chunk boundary
    # and up to the last byte of the remainder.
    size, chunk_edge = bytes_at(board, path, 4 * MiB - 4)
    assert size == mib * MiB
    assert chunk_edge == ["fc", "fd", "fe", "ff", "00", "01", "02", "03"]
    _, tail = bytes_at(board, path, mib * MiB - 4, 4)
    assert tail == ["fc", "fd", "fe", "ff"]
    board.check(f"rm -f {path}")


def test_fillverify_on_a_full_disk_fails_its_write(board):
    if not board.simulated:
        pytest.skip("fills the file system: the guest's 24 MiB ext4 disk only")
    path = f"{board.option('qb_ext4_dir')}/full.bin"
    run = board.run(120, "fillverify", path, 64)
    board.check(f"rm -f {path}")
    assert run.status == 255, run
    assert run.has_console("quillbench(error): error in write(No space left on device)"), run.console


def test_flashpoke_on_the_mtd_node(board):
    node = directory(board, "qb_mtd_node")
    run = board.run(20, "flashpoke", node)
    if board.simulated:
        # Only the board's own flash driver knows the request.
        assert run.status == 255, run
        assert run.has_console("quillbench(error): error in ioctl(Inappropriate ioctl for device)......")
    else:
        assert run.status != 255 and not run.has_console("quillbench(error)"), run
