import subprocess
import sys

from conftest import BUILD


def test_import_is_silent_and_starts_nothing(tmp_path):
    code = (
        "import os, threading, libQuirelPhone;"
        "assert threading.active_count() == 1;"
        "assert len(os.listdir('/proc/self/task')) == 1;"
        "assert not os.path.exists(os.path.join(os.environ['QUIREL_ROOT'], 'var'))"
    )
    env = {"PYTHONPATH": str(BUILD / "libQuirelPhone"), "QUIREL_ROOT": str(tmp_path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "" and out.stderr == ""


def test_lista_c_is_a_list_of_ints():
    import libQuirelPhone

    lista = libQuirelPhone.lista_c()
    assert len(lista) == 0
    lista.append(5)
    lista.append(-2)
    assert len(lista) == 2 and lista[1] == -2 and 5 in lista
    lista.extend([7, 8])
    assert list(lista[1:3]) == [-2, 7]
    del lista[0]
    assert list(lista) == [-2, 7, 8]
