"""usage: archive_members.py ARCHIVE

One line per member of a .tar.gz or .zip, in the archive's order, with what makes two archives of
the same files differ: for tar "NAME MODE UID GID UNAME GNAME MTIME", for zip "NAME MODE SYSTEM
DATE EXTRA-BYTES" (MODE octal, DATE as YYYY-MM-DDTHH:MM:SS). Then "gzip-mtime N" for a .tar.gz.
"""
import struct
import sys
import tarfile
import zipfile

path = sys.argv[1]
if path.endswith(".zip"):
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            when = "%04d-%02d-%02dT%02d:%02d:%02d" % info.date_time
            print(info.filename, oct(info.external_attr >> 16), info.create_system, when, len(info.extra))
else:
    with tarfile.open(path, "r:gz") as archive:
        for info in archive.getmembers():
            print(info.name, oct(info.mode), info.uid, info.gid, info.uname, info.gname, info.mtime)
    with open(path, "rb") as raw:
        print("gzip-mtime", struct.unpack("<I", raw.read(8)[4:8])[0])
