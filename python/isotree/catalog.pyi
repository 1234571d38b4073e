from typing import Any, Callable, Iterable, NamedTuple, Optional

COLUMNS: tuple[str, ...]

class Row(NamedTuple):
    image: str
    path: str
    name: str
    type: str
    size: int
    mtime: Optional[str]
    sha256: Optional[str]

class ImageResult(NamedTuple):
    image: str
    format: Optional[str]
    names: Optional[str]
    volume: Optional[str]
    problems: int
    error: Optional[str]
    rows: list[Row]

class Change(NamedTuple):
    what: str
    path: str
    detail: str

def image_rows(image: str, hashes: bool = False, names: str = "auto") -> ImageResult: ...
def catalog(images: Iterable[Any], db: Optional[str] = None, out: Optional[str] = None, *,
            client: Any = None, hashes: bool = False, names: str = "auto",
            processes: Optional[int] = None,
            on_image: Optional[Callable[[int, int], None]] = None) -> Any: ...
def find(db: str, term: str) -> list[tuple[str, str]]: ...
def diff(first: str, second: str, hashes: bool = False) -> list[Change]: ...
def __call__(images: Iterable[Any], db: Optional[str] = None, out: Optional[str] = None, *,
             client: Any = None, hashes: bool = False, names: str = "auto",
             processes: Optional[int] = None,
             on_image: Optional[Callable[[int, int], None]] = None) -> Any: ...
