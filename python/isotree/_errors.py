"""The exceptions and warnings isotree raises; imported by the native module."""

from __future__ import annotations


class Error(OSError):
    """Base of isotree's errors about an image.

    ``kind`` tells them apart without the classes: ``"not-an-image"``,
    ``"unreadable"`` or ``"damaged"``; ``filename`` is the image's.
    """

    kind = "error"


class NotAnImageError(Error):
    """The file holds no file system isotree reads (or none with the names asked for)."""

    kind = "not-an-image"


class UnreadableError(Error):
    """The file could not be opened or read; ``errno`` says why."""

    kind = "unreadable"


class DamagedError(Error):
    """The image is damaged past reading on."""

    kind = "damaged"


class ImageWarning(UserWarning):
    """A problem met while reading that the reader went past."""
